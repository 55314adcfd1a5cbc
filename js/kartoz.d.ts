// Type declarations of kartoz.js.

export declare const VERSION: string;

/** Stable codes of KartozError. */
export declare const ErrorCode: Readonly<{
  /** connect() or runSession() was called with something unusable. */
  INVALID_ARGUMENT: "INVALID_ARGUMENT";
  /** The relay could not be reached (its /healthz did not answer 200 either: no answer, or 503 while it drains). */
  RELAY_UNREACHABLE: "RELAY_UNREACHABLE";
  /** The relay is up but refused the page socket: origin, token, or the channel is taken or used up. */
  RELAY_REFUSED: "RELAY_REFUSED";
  /** No VERSION from kartozweb in time: not installed, blocked by the browser, or it refused the relay address. */
  HELPER_NOT_STARTED: "HELPER_NOT_STARTED";
  /** kartozweb left the channel (relay close code 4002). */
  HELPER_GONE: "HELPER_GONE";
  /** The relay's policy does not allow the SAM endpoint (relay close code 4003). */
  ENDPOINT_NOT_ALLOWED: "ENDPOINT_NOT_ALLOWED";
  /** runSession() while another session runs on the channel. */
  SESSION_RUNNING: "SESSION_RUNNING";
  /** A message the other side could not use (relay close codes 4004, 1003, 1009, or kartozweb said something malformed). */
  PROTOCOL_ERROR: "PROTOCOL_ERROR";
  /** The relay closed the channel otherwise (1001 shutting down) or the connection dropped. */
  RELAY_CLOSED: "RELAY_CLOSED";
  /** ready() or runSession() took longer than its timeout. */
  TIMEOUT: "TIMEOUT";
  /** The page closed the channel itself. */
  CLOSED: "CLOSED";
}>;
export type ErrorCodeName = (typeof ErrorCode)[keyof typeof ErrorCode];

/** Names of the close codes the relay sends to the page. */
export declare const RelayCloseCode: Readonly<{
  1001: "RELAY_SHUTTING_DOWN";
  1003: "BINARY_MESSAGE";
  1009: "MESSAGE_TOO_BIG";
  4001: "HELPER_DID_NOT_START";
  4002: "HELPER_GONE";
  4003: "ENDPOINT_NOT_ALLOWED";
  4004: "MESSAGE_NOT_ALLOWED";
}>;

/** Names of kartozweb's own session causes. */
export declare const Cause: Readonly<{
  1011: "COULD_NOT_CONNECT";
  1012: "SSL_PROBLEM";
  1013: "DISCONNECTED";
  1014: "UNSUPPORTED_PROTOCOL_VERSION";
  999: "PROTOCOL_ERROR";
}>;
export type CauseName = (typeof Cause)[keyof typeof Cause];

/** A sentence for the user for each of kartozweb's causes. */
export declare const CauseText: Readonly<Record<CauseName, string>>;

export declare const ReaderState: Readonly<{
  READER_DISCONNECTED: "READER_DISCONNECTED";
  NO_CARD: "NO_CARD";
  READY: "READY";
}>;
export type ReaderStateName = (typeof ReaderState)[keyof typeof ReaderState];

export declare class KartozError extends Error {
  readonly name: "KartozError";
  readonly code: ErrorCodeName;
  /** The WebSocket close code that ended the channel, when one did. */
  readonly closeCode: number | null;
  /** RelayCloseCode's name for closeCode, when it has one. */
  readonly closeName: string | null;
}

export interface ConnectOptions {
  /** The relay's base address: "wss://relay.example.org" (a bare host means wss). */
  relay: string;
  /** The channel token "ID.EXPIRY.MAC" the integrator's backend issued for this user. */
  token: string;
  /** ms for the page socket to open (default 10000). */
  connectTimeout?: number;
  /** ms from launching kartozweb to its VERSION (default 30000). */
  helperTimeout?: number;
  /** default ms for runSession() (default 120000). */
  sessionTimeout?: number;
  /** ms for the /healthz probe after a failed open (default 5000). */
  healthTimeout?: number;
  /** Opens the kartoz: URI; default: location.href = uri. */
  launch?: (uri: string) => void;
  /** WebSocket constructor; default globalThis.WebSocket. */
  WebSocket?: new (url: string, protocols: string[]) => WebSocket;
  /** fetch function for the /healthz probe; default globalThis.fetch. */
  fetch?: typeof fetch;
}

export interface Outcome {
  /** finishStatus === "SUCCESS". */
  readonly ok: boolean;
  readonly finishStatus: "SUCCESS" | "FAILURE";
  /** The SAM server's cause, or one of kartozweb's (Cause). */
  readonly cause: number;
  /** Cause's name for kartozweb's own causes, null for the SAM server's. */
  readonly causeName: CauseName | null;
  /** CauseText for kartozweb's own causes, null for the SAM server's. */
  readonly causeText: string | null;
  /** The SAM server's cause arguments; null when kartozweb failed the session. */
  readonly causeArgs: unknown[] | null;
  readonly retryEnabled: boolean;
  /** The SAM server's result, or null. */
  readonly result: unknown;
}

export declare class StateChangeEvent extends Event {
  readonly type: "statechange";
  readonly state: ReaderStateName;
  readonly previous: ReaderStateName | null;
}

export declare class ChannelCloseEvent extends Event {
  readonly type: "close";
  /** What ended the channel; null when the page closed it. */
  readonly error: KartozError | null;
}

export interface KartozClientEventMap {
  statechange: StateChangeEvent;
  close: ChannelCloseEvent;
}

export declare class KartozClient extends EventTarget {
  /** Opens the page socket, launches kartozweb, resolves once kartozweb said VERSION. */
  static connect(options: ConnectOptions): Promise<KartozClient>;
  private constructor();
  readonly helperVersion: string;
  readonly readerState: ReaderStateName | null;
  readonly closed: boolean;
  readonly closeError: KartozError | null;
  readonly sessionRunning: boolean;
  /** Resolves when the reader state is READY; timeout in ms, 0 for none (default). */
  ready(options?: { timeout?: number }): Promise<void>;
  /** Runs one SAM session; resolves to its outcome, FAILURE included. */
  runSession(endpoint: string, options?: { timeout?: number }): Promise<Outcome>;
  /** Ends the channel; kartozweb is told the page left and exits. */
  close(): void;
  addEventListener<K extends keyof KartozClientEventMap>(
    type: K, listener: (event: KartozClientEventMap[K]) => void, options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions): void;
  removeEventListener<K extends keyof KartozClientEventMap>(
    type: K, listener: (event: KartozClientEventMap[K]) => void, options?: boolean | EventListenerOptions): void;
  removeEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
    options?: boolean | EventListenerOptions): void;
}

/** The error a relay close code stands for. */
export declare function errorForClose(code: number, reason?: string): KartozError;
/** The channel id inside a channel token; throws INVALID_ARGUMENT. */
export declare function channelIdOf(token: string): string;
/** The user's sentence for one of kartozweb's causes, null for the SAM server's own. */
export declare function describeCause(cause: number): string | null;

export default KartozClient;
