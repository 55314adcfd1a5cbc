// Type declarations of kartoz.js. `npm test` checks them against test/types-usage.ts.

export declare const VERSION: string;

/** Stable codes of KartozError. */
export declare const ErrorCode: Readonly<{
  /** The client or a call was given something unusable, or a call came before connect(). */
  INVALID_ARGUMENT: "INVALID_ARGUMENT";
  /** The relay could not be reached at all (its /healthz did not answer either, or not as a relay). */
  RELAY_UNREACHABLE: "RELAY_UNREACHABLE";
  /** The relay is full or restarting (its /healthz answered 503). */
  RELAY_BUSY: "RELAY_BUSY";
  /** The relay is up but refused the page socket without saying why: the token is not one its secret signed for this channel. */
  RELAY_REFUSED: "RELAY_REFUSED";
  /** The relay refused the page: its channel token has expired (close code 4401). */
  TOKEN_EXPIRED: "TOKEN_EXPIRED";
  /** The relay refused the page: its origin is not allowed (close code 4403). */
  ORIGIN_NOT_ALLOWED: "ORIGIN_NOT_ALLOWED";
  /** The relay refused the page: the channel is taken or has finished (close code 4409). */
  CHANNEL_USED: "CHANNEL_USED";
  /** No VERSION from kartozweb in time: not installed, the browser's prompt cancelled or unanswered, or it refused the relay address. */
  HELPER_NOT_STARTED: "HELPER_NOT_STARTED";
  /** kartozweb is older than options.minHelperVersion. */
  HELPER_TOO_OLD: "HELPER_TOO_OLD";
  /** kartozweb left the channel (relay close code 4002). */
  HELPER_GONE: "HELPER_GONE";
  /** kartozweb found no smart card service (pcscd) and ended. */
  SERVICE_UNAVAILABLE: "SERVICE_UNAVAILABLE";
  /** The relay's policy does not allow the SAM endpoint (relay close code 4003). */
  ENDPOINT_NOT_ALLOWED: "ENDPOINT_NOT_ALLOWED";
  /** runSession() while another session runs on the channel. */
  SESSION_RUNNING: "SESSION_RUNNING";
  /** A message the other side could not use (relay close codes 4004, 1003, 1009, or kartozweb said something malformed). */
  PROTOCOL_ERROR: "PROTOCOL_ERROR";
  /** The relay closed the channel otherwise (1001 shutting down) or the connection dropped. */
  RELAY_CLOSED: "RELAY_CLOSED";
  /** connect(), ready() or runSession() took longer than its timeout. */
  TIMEOUT: "TIMEOUT";
  /** The page closed the channel itself. */
  CLOSED: "CLOSED";
}>;
export type ErrorCodeName = (typeof ErrorCode)[keyof typeof ErrorCode];

/** A sentence for the user for each ErrorCode: what went wrong and what to do. */
export declare const ErrorText: Readonly<Record<ErrorCodeName, string>>;
/** ErrorText for a KartozError or an ErrorCode; null for anything else. */
export declare function describeError(error: KartozError | ErrorCodeName | string | null | undefined): string | null;

/** The largest message kartozweb reads from the page channel, in bytes. */
export declare const MAX_MESSAGE_BYTES: 10240;

/** Names of the close codes the relay sends to the page. */
export declare const RelayCloseCode: Readonly<{
  1001: "RELAY_SHUTTING_DOWN";
  1003: "BINARY_MESSAGE";
  1009: "MESSAGE_TOO_BIG";
  4001: "HELPER_DID_NOT_START";
  4002: "HELPER_GONE";
  4003: "ENDPOINT_NOT_ALLOWED";
  4004: "MESSAGE_NOT_ALLOWED";
  4401: "TOKEN_EXPIRED";
  4403: "ORIGIN_NOT_ALLOWED";
  4409: "CHANNEL_USED";
}>;
export type RelayCloseName = (typeof RelayCloseCode)[keyof typeof RelayCloseCode];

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

/** Which part failed a session, as kartozweb says beside its cause. */
export declare const SessionReason: Readonly<{
  /** (cause 1011) kartozweb's allow-list refused the SAM address. */
  ENDPOINT_NOT_ALLOWED: "ENDPOINT_NOT_ALLOWED";
  /** (cause 1011) DNS, TCP, proxy, a refused handshake, a timeout opening. */
  SAM_UNREACHABLE: "SAM_UNREACHABLE";
  /** (cause 1012) the certificate does not validate, or no TLS. */
  SAM_TLS: "SAM_TLS";
  /** (cause 1013) the SAM server went away mid-session. */
  SAM_GONE: "SAM_GONE";
  /** (cause 1014) the SAM server did not select kartoz1.1. */
  SAM_SUBPROTOCOL: "SAM_SUBPROTOCOL";
  /** (cause 999) the SAM server broke the protocol. */
  SAM_PROTOCOL: "SAM_PROTOCOL";
  /** The card or reader failed during the session (also when the server then gave its own verdict). */
  CARD_UNAVAILABLE: "CARD_UNAVAILABLE";
  /** The smart card service failed during the session. */
  SERVICE_UNAVAILABLE: "SERVICE_UNAVAILABLE";
}>;
export type SessionReasonName = (typeof SessionReason)[keyof typeof SessionReason];
/** A sentence for the user for each SessionReason. */
export declare const SessionReasonText: Readonly<Record<SessionReasonName, string>>;

/** kartozweb's error codes towards the SAM server, which a SAM server may pass on as its cause. */
export declare const HelperErrorCode: Readonly<{
  2: "INVALID_MESSAGE";
  3: "UNKNOWN_ACTION";
  102: "NO_CARD";
  103: "TRANSMIT_FAILED";
}>;
export type HelperErrorName = (typeof HelperErrorCode)[keyof typeof HelperErrorCode];
/** A sentence for the user for each HelperErrorCode. */
export declare const HelperErrorText: Readonly<Record<HelperErrorName, string>>;
/** The user's sentence for one of kartozweb's error codes a SAM server passed on, null for others. */
export declare function describeHelperError(code: number): string | null;

export declare const ReaderState: Readonly<{
  READER_DISCONNECTED: "READER_DISCONNECTED";
  NO_CARD: "NO_CARD";
  READY: "READY";
}>;
export type ReaderStateName = (typeof ReaderState)[keyof typeof ReaderState];
/** A sentence for the user for each reader state. */
export declare const ReaderStateText: Readonly<Record<ReaderStateName, string>>;

/** Why kartozweb reports a reader state, when it says. */
export declare const StateReason: Readonly<{
  /** The smart card service is not running; kartozweb ends next. */
  SERVICE_UNAVAILABLE: "SERVICE_UNAVAILABLE";
}>;
export type StateReasonName = (typeof StateReason)[keyof typeof StateReason];

/** What the page may show while the browser hands the kartoz: link to kartozweb. */
export declare const LAUNCH_PROMPT_TEXT: string;

/** The client's phases, in order. */
export declare const Phase: Readonly<{
  NEW: "NEW";
  CONNECTING: "CONNECTING";
  LAUNCHING: "LAUNCHING";
  OPEN: "OPEN";
  CLOSED: "CLOSED";
}>;
export type PhaseName = (typeof Phase)[keyof typeof Phase];

/** The one error type of this library. */
export declare class KartozError extends Error {
  /**
   * @param code one of ErrorCode
   * @param message what failed, for logs and developers
   * @param details the close code that ended the channel, and the underlying error
   */
  constructor(code: ErrorCodeName, message: string, details?: { closeCode?: number | null; cause?: unknown });
  readonly name: "KartozError";
  readonly code: ErrorCodeName;
  /** The WebSocket close code that ended the channel, when one did. */
  readonly closeCode: number | null;
  /** RelayCloseCode's name for closeCode, when it has one. */
  readonly closeName: RelayCloseName | null;
  /** The sentence for the user (ErrorText). */
  readonly userText: string | null;
}

export interface ConnectOptions {
  /** The relay's base address: "wss://relay.example.org" (a bare host means wss). */
  relay: string;
  /** The channel token "ID.EXPIRY.MAC" the integrator's backend issued for this user. */
  token: string;
  /** ms for the page socket to open (default 10000). */
  connectTimeout?: number;
  /** ms after the page socket opened before kartozweb is launched; a refusing relay closes within it (default 250). */
  launchDelay?: number;
  /** ms from launching kartozweb to its VERSION (default 30000); raise the relay's pair_timeout_seconds with it. */
  helperTimeout?: number;
  /** default ms for ready() (default 120000; 0: no limit). */
  readyTimeout?: number;
  /** default ms for runSession() (default 120000). */
  sessionTimeout?: number;
  /** ms for the /healthz probe after a failed open (default 5000). */
  healthTimeout?: number;
  /** ms of silence from the page after which it sends kartozweb a VERSION notification (default 240000; 0: never). */
  keepAliveInterval?: number;
  /** The oldest kartozweb this page works with, e.g. "1.4.0"; an older one fails connect() with HELPER_TOO_OLD. */
  minHelperVersion?: string | null;
  /** Aborting it ends connect() with its reason and closes the channel (unless connect() is given its own). */
  signal?: AbortSignal;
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
  /** Which part failed (SessionReason, or a newer kartozweb's own name); null when kartozweb did not say. */
  readonly reason: SessionReasonName | string | null;
  /** SessionReasonText for reason, null when unknown or absent. */
  readonly reasonText: string | null;
  /** The best sentence for the user: reasonText, else causeText, else null (the SAM server's own cause). */
  readonly text: string | null;
}

export declare class StateChangeEvent extends Event {
  constructor(state: ReaderStateName | null, previous: ReaderStateName | null, reason?: StateReasonName | string | null);
  readonly type: "statechange";
  /** The new state; null once the channel has ended (the last report is no longer true). */
  readonly state: ReaderStateName | null;
  readonly previous: ReaderStateName | null;
  /** Why, when kartozweb said (StateReason), else null. */
  readonly reason: StateReasonName | string | null;
}

export declare class LaunchedEvent extends Event {
  constructor(uri: string);
  readonly type: "launched";
  /** The kartoz: URI handed to the browser. */
  readonly uri: string;
  /** LAUNCH_PROMPT_TEXT: what to show while waiting. */
  readonly promptText: string;
}

export declare class ChannelCloseEvent extends Event {
  constructor(error: KartozError | null, closeError?: KartozError | null);
  readonly type: "close";
  /** What ended the channel when no pending call rejected with it; null otherwise and after close(). */
  readonly error: KartozError | null;
  /** What ended the channel; null when the page closed it (close(), an abort). */
  readonly closeError: KartozError | null;
}

export interface KartozClientEventMap {
  launched: LaunchedEvent;
  statechange: StateChangeEvent;
  close: ChannelCloseEvent;
}

export declare class KartozClient extends EventTarget {
  /** new KartozClient(options) then connect(): opens the page socket, launches kartozweb, resolves once kartozweb said VERSION. */
  static connect(options: ConnectOptions): Promise<KartozClient>;
  /** Checks the options (throws INVALID_ARGUMENT); opens nothing until connect(). */
  constructor(options: ConnectOptions);
  readonly phase: PhaseName;
  /** kartozweb's version, from its VERSION message; null before it. */
  readonly helperVersion: string | null;
  /** The reader state kartozweb last reported; null before its first report and once the channel ended. */
  readonly readerState: ReaderStateName | null;
  /** Why kartozweb reported the current reader state, when it said. */
  readonly stateReason: StateReasonName | string | null;
  readonly closed: boolean;
  readonly closeError: KartozError | null;
  readonly sessionRunning: boolean;
  /** Opens the channel; the same promise when called again. Aborting rejects with the signal's reason and closes the channel. */
  connect(options?: { signal?: AbortSignal }): Promise<void>;
  /** Resolves when the state is READY; timeout in ms (default options.readyTimeout, 0: none); aborting only stops the wait. */
  ready(options?: { timeout?: number; signal?: AbortSignal }): Promise<void>;
  /**
   * Runs one SAM session and resolves to kartozweb's answer, FAILURE included. Rejects when
   * no answer can come (the channel failed, the timeout, an abort); a timeout or an abort
   * ends the channel.
   */
  runSession(endpoint: string, options?: { timeout?: number; signal?: AbortSignal }): Promise<Outcome>;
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
