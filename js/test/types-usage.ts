// What a TypeScript page writes against kartoz.d.ts; `npm test` compiles it (tsc --noEmit,
// strict) so the declarations cannot drift from what pages use. Never run.
import KartozDefault, {
  Cause, CauseText, ChannelCloseEvent, ErrorCode, ErrorText, HelperErrorCode, KartozClient, KartozError,
  LAUNCH_PROMPT_TEXT, LaunchedEvent, MAX_MESSAGE_BYTES, Phase, ReaderState, ReaderStateText, RelayCloseCode,
  SessionReason, SessionReasonText, StateChangeEvent, StateReason, VERSION, channelIdOf, describeCause,
  describeError, describeHelperError, errorForClose,
} from "../kartoz.js";
import type { ConnectOptions, ErrorCodeName, Outcome, PhaseName, ReaderStateName } from "../kartoz.js";

declare function show(text: string): void;

export async function page(token: string, endpoint: string): Promise<void> {
  const options: ConnectOptions = {
    relay: "wss://relay.example.org", token, minHelperVersion: "1.4.0", keepAliveInterval: 240000,
    launchDelay: 250, readyTimeout: 60000,
  };
  const abort = new AbortController();
  const client = new KartozClient(options);
  client.addEventListener("launched", (event: LaunchedEvent) => show(event.promptText + event.uri));
  client.addEventListener("statechange", (event: StateChangeEvent) => {
    const state: ReaderStateName | null = event.state;
    if (event.reason === StateReason.SERVICE_UNAVAILABLE) show(ErrorText.SERVICE_UNAVAILABLE);
    show(state === null ? "unknown" : ReaderStateText[state]);
  });
  client.addEventListener("close", (event: ChannelCloseEvent) => {
    if (event.error) show(event.error.userText ?? event.error.message);
    const ended: KartozError | null = event.closeError;
    if (ended?.closeName === "TOKEN_EXPIRED") show(ErrorText.TOKEN_EXPIRED);
  });
  try {
    await client.connect({ signal: abort.signal });
  } catch (error) {
    if (error instanceof KartozError) {
      const code: ErrorCodeName = error.code;
      show(describeError(error) ?? describeError(code) ?? error.message);
    }
    return;
  }
  const phase: PhaseName = client.phase;
  if (phase !== Phase.OPEN || client.helperVersion === null) return;
  await client.ready({ timeout: 0, signal: abort.signal });
  const outcome: Outcome = await client.runSession(endpoint, { timeout: 60000, signal: abort.signal });
  if (!outcome.ok) show(outcome.text ?? describeHelperError(outcome.cause) ?? describeCause(outcome.cause) ?? "");
  if (outcome.reason === SessionReason.CARD_UNAVAILABLE) show(SessionReasonText.CARD_UNAVAILABLE);
  const name: "COULD_NOT_CONNECT" = Cause[1011];
  show(CauseText[name] + HelperErrorCode[102] + RelayCloseCode[4409] + ReaderState.READY + LAUNCH_PROMPT_TEXT);
  client.close();

  const other: KartozClient = await KartozDefault.connect({ relay: "relay.example.org", token, signal: abort.signal });
  other.close();
  const made = new KartozError(ErrorCode.TIMEOUT, "made by the page", { closeCode: 4002, cause: new Error("x") });
  const fromClose: KartozError = errorForClose(4401, "token expired");
  show(made.message + fromClose.code + channelIdOf(token) + VERSION + String(MAX_MESSAGE_BYTES));
}
