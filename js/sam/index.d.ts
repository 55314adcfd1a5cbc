// Type declarations for kartoz-sam, the SAM server side of a kartozweb card session.
import type { EventEmitter } from "node:events";
import type { IncomingMessage, Server as HttpServer } from "node:http";
import type { Server as HttpsServer, ServerOptions as TlsServerOptions } from "node:https";
import type { Duplex } from "node:stream";

/** Bytes as the kit takes them: a Uint8Array/Buffer, an array of byte values, or hex ("00A4 0400", blanks and colons allowed). */
export type BytesLike = Uint8Array | readonly number[] | string;

export const SUBPROTOCOL: "kartoz1.1";
/** The largest message kartozweb reads: 15360 bytes. */
export const MESSAGE_LIMIT: 15360;
/** kartozweb waits at most this long (ms) for each message after its previous step. */
export const HELPER_STEP_LIMIT: 10000;
/** The close notification's cause when the kit ends a session for a fault: 1 unless `faultCause` says otherwise. */
export const DEFAULT_FAULT_CAUSE: 1;

/** kartozweb's device record (action 5). */
export interface DeviceRecord {
  readonly device_type: string;
  readonly os_name: string;
  readonly os_version: string;
  readonly sdk_name: string;
  readonly sdk_version: string;
  readonly runtime_name: string;
  readonly runtime_version: string;
  readonly card_reader_name: string;
  readonly unique_id: string;
  readonly [key: string]: unknown;
}

export interface FinishOptions {
  /** Action 3 (true, the default) or 4. */
  success?: boolean;
  /** Your cause code; default 0. */
  cause?: number;
  /** Default []. */
  causeArgs?: unknown[];
  /** retry_enabled; default false. */
  retry?: boolean;
  /** Passed to the page unchanged; left out when undefined. */
  result?: unknown;
}

export class Session {
  /** The reference from the session's path. */
  readonly reference: string;
  /** What authorize() returned for the reference. */
  readonly context: unknown;
  /** The HTTP upgrade request. */
  readonly request: IncomingMessage;
  /** kartozweb's device record, asked for before the handler runs. */
  readonly device: DeviceRecord;
  /** Aborts when the session ends before the handler finished it; `signal.reason` is the error (HelperGoneError, StepTimeoutError, HelperProtocolError, ServerClosingError). */
  readonly signal: AbortSignal;
  /** True once the session can take no more steps. */
  readonly ended: boolean;
  /** One command: its response. */
  transmit(apdu: BytesLike): Promise<ResponseApdu>;
  /** A batch: one response per command, in order. */
  transmit(apdus: readonly BytesLike[]): Promise<ResponseApdu[]>;
  /** Sends the close notification and closes the connection. Rejects with ResultTooLargeError, sending nothing, when it would exceed 15360 bytes. */
  finish(options?: FinishOptions): Promise<void>;
  /** finish() with success false. */
  fail(cause: number, causeArgs?: unknown[], options?: { retry?: boolean; result?: unknown }): Promise<void>;
}

/** Returns what the session's outcome is to be: a returned value (not undefined) becomes a success result. */
export type SessionHandler = (session: Session) => unknown | Promise<unknown>;

export interface SamServerOptions {
  handler: SessionHandler;
  /** Checks and uses up a reference; a falsy value (or a throw: 500) refuses the upgrade with 403. Its value becomes session.context. */
  authorize: (reference: string, request: IncomingMessage) => unknown | Promise<unknown>;
  /** The path prefix before the reference; begins and ends with "/". Default "/session/". */
  path?: string;
  /** ms the handler may take between two steps, 1 to 10000; default 9000. */
  stepTimeout?: number;
  /** ms to wait for kartozweb's answer to a request (a batch may hold slow card operations); default 120000. */
  answerTimeout?: number;
  /** ms authorize() may take; default 10000. */
  authorizeTimeout?: number;
  /** The cause of the failure close notification the kit sends for a fault; default 1. */
  faultCause?: number;
  /** The largest message taken from kartozweb, in bytes; default 4 MiB. */
  maxAnswerBytes?: number;
  /** Each message as it travels, "->" to kartozweb, "<-" from it; PIN-class commands redacted. */
  trace?: (direction: "->" | "<-", text: string) => void;
}

export interface Refusal {
  status: 400 | 403 | 404 | 409 | 500 | 503;
  reason: string;
  reference?: string;
  request: IncomingMessage;
  error?: unknown;
}

export interface SessionEnd {
  reference: string;
  context: unknown;
  /** Which close notification kartozweb received, or "gone" when it received none. */
  outcome: "success" | "failure" | "gone";
  /** The handler's uncaught error, or why the session ended abnormally; null otherwise. */
  error: Error | null;
}

export class SamServer extends EventEmitter {
  constructor(options: SamServerOptions);
  /** Sessions running now. */
  readonly size: number;
  /** A server of its own (HTTPS with `tls`); default host 127.0.0.1, port 0 (any free one). */
  listen(options?: { port?: number; host?: string; tls?: TlsServerOptions }): Promise<{ port: number; address: string }>;
  /** Takes the upgrade requests under the path on an existing server (e.g. the one an Express app's listen() returns). */
  attach(server: HttpServer | HttpsServer): this;
  /** For servers that route upgrades themselves. */
  handleUpgrade(request: IncomingMessage, socket: Duplex, head: Buffer): Promise<void>;
  /** Refuses new sessions, ends running ones with failure (["SERVER_SHUTDOWN"]) and closes the server listen() made. */
  close(): Promise<void>;
  on(event: "refused", listener: (refusal: Refusal) => void): this;
  on(event: "sessionend", listener: (end: SessionEnd) => void): this;
}

export class SamError extends Error {
  /** What a close notification names in cause_args when this error ends a session uncaught. */
  readonly faultName: string;
}
export class HelperError extends SamError {
  /** 102, 103, ... */
  readonly code: number;
  /** kartozweb's text, e.g. "cardconn: smart card is unavailable". */
  readonly helperMessage: string;
}
/** 102: no card connection. faultName "NO_CARD". */
export class NoCardError extends HelperError {}
/** 103: a command of the batch failed; the rest were not sent. faultName "CARD_FAILED". */
export class CardTransmitError extends HelperError {}
/** kartozweb went away or did not answer. faultName "HELPER_GONE". */
export class HelperGoneError extends SamError {}
/** kartozweb sent what the protocol does not allow; the kit ended the session. faultName "HELPER_PROTOCOL". */
export class HelperProtocolError extends SamError {}
/** The handler took longer than stepTimeout between two steps; the kit ended the session with failure. faultName "STEP_TIMEOUT". */
export class StepTimeoutError extends SamError {
  readonly limit: number;
}
export class MessageTooLargeError extends SamError {
  readonly size: number;
  readonly limit: number;
}
/** faultName "RESULT_TOO_LARGE". */
export class ResultTooLargeError extends MessageTooLargeError {}
/** faultName "BATCH_TOO_LARGE". */
export class BatchTooLargeError extends MessageTooLargeError {}
export class SessionEndedError extends SamError {}
/** faultName "SERVER_SHUTDOWN". */
export class ServerClosingError extends SamError {}

// --- APDUs ------------------------------------------------------------------------------

export interface CommandFields {
  cla?: number;
  ins: number;
  p1?: number;
  p2?: number;
  data?: BytesLike;
  /** Bytes expected, 1 to 65536; 0 means the most the form allows (00 or 0000). Leave out for cases 1 and 3. */
  le?: number;
  /** Extended length even when short would do. */
  extended?: boolean;
}

export interface ParsedCommand {
  cla: number;
  ins: number;
  p1: number;
  p2: number;
  data: Buffer;
  le: number | undefined;
  extended: boolean;
  case: 1 | 2 | 3 | 4;
}

export function buildCommand(fields: CommandFields): Buffer;
export function parseCommand(command: BytesLike): ParsedCommand;
export function parseResponse(response: BytesLike): ResponseApdu;
export function describeStatus(sw: number): { name: string; text: string };
export function toBytes(value: BytesLike, what?: string): Buffer;
/** Upper-case hex. */
export function hex(bytes: BytesLike): string;

export class ResponseApdu {
  constructor(bytes: BytesLike);
  readonly bytes: Buffer;
  readonly data: Buffer;
  readonly sw1: number;
  readonly sw2: number;
  readonly sw: number;
  /** 9000, or 61xx (kartozweb fetched the announced data and kept that first status word). */
  readonly ok: boolean;
  /** "SUCCESS", "FILE_NOT_FOUND", "VERIFICATION_FAILED", "BYTES_AVAILABLE", "WRONG_LE", ... */
  readonly status: string;
  /** The tries left that 63Cx reports. */
  readonly retriesLeft: number | undefined;
  readonly swHex: string;
  /** The data when ok (or the status word is one of `accepted`); throws CardStatusError otherwise. */
  check(accepted?: readonly number[]): Buffer;
}

export class CardStatusError extends Error {
  readonly response: ResponseApdu;
  readonly sw: number;
  readonly status: string;
  readonly faultName: "CARD_STATUS";
}

/** VERIFY 20/21, CHANGE REFERENCE DATA 24/25, RESET RETRY COUNTER 2C/2D, DISABLE 26 / ENABLE 28 VERIFICATION REQUIREMENT. */
export const REFERENCE_DATA_INSTRUCTIONS: readonly number[];
/** True for a PIN-class command, whatever its class byte. */
export function carriesReferenceData(command: BytesLike): boolean;
/** Lower-case hex, or for a PIN-class command CLA INS P1 P2 Lc and "<N bytes hidden>", as kartozweb logs it. */
export function loggableApdu(command: BytesLike): string;
/** The same for the command's base64url text: six characters and "<N characters hidden>". */
export function loggableBase64Apdu(text: string, command: BytesLike): string;
