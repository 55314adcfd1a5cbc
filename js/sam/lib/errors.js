// What can go wrong in a session, each as its own class so a handler can tell them apart
// with instanceof. `faultName` is what the close notification names in "cause_args" when
// such an error ends a session because the handler did not catch it.

export class SamError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = new.target.name;
  }

  get faultName() { return "HANDLER_ERROR"; }
}

/** kartozweb answered a request with an error report. */
export class HelperError extends SamError {
  constructor(code, helperMessage, message = `kartozweb reported error ${code}: ${helperMessage}`) {
    super(message);
    /** The report's "code": 102 no card connection, 103 a command of the batch failed, ... */
    this.code = code;
    /** The report's "message", e.g. "cardconn: smart card is unavailable". */
    this.helperMessage = helperMessage;
  }
}

/** Error 102: kartozweb could not connect to a card (no card, or the reader is gone). */
export class NoCardError extends HelperError {
  constructor(helperMessage) {
    super(102, helperMessage, `kartozweb could not connect to the card (102: ${helperMessage})`);
  }

  get faultName() { return "NO_CARD"; }
}

/**
 * Error 103: a command of the batch failed (card removed, reader gone, the smart card
 * service stopped); the commands after it were not sent.
 */
export class CardTransmitError extends HelperError {
  constructor(helperMessage) {
    super(103, helperMessage, `a command of the batch failed (103: ${helperMessage})`);
  }

  get faultName() { return "CARD_FAILED"; }
}

/** kartozweb went away: the connection closed, or it did not answer in time. */
export class HelperGoneError extends SamError {
  get faultName() { return "HELPER_GONE"; }
}

/** kartozweb sent something the session protocol does not allow; the session was ended. */
export class HelperProtocolError extends SamError {
  get faultName() { return "HELPER_PROTOCOL"; }
}

/**
 * The handler took longer than the step limit between two steps. kartozweb waits at most
 * 10 s for each message, so the kit ended the session with failure in time for it to see a
 * proper end.
 */
export class StepTimeoutError extends SamError {
  constructor(limit) {
    super(`the handler took longer than ${limit} ms to take its next step (kartozweb waits at most ` +
      "10 s between messages): the session was ended with failure");
    this.limit = limit;
  }

  get faultName() { return "STEP_TIMEOUT"; }
}

/** A message the kit was asked to send would exceed the 15360 bytes kartozweb accepts; nothing was sent. */
export class MessageTooLargeError extends SamError {
  constructor(what, size, limit) {
    super(`the ${what} makes a message of ${size} bytes; kartozweb accepts at most ${limit}: nothing was sent`);
    this.size = size;
    this.limit = limit;
  }
}

/** finish() with a result too large for one message; the session is still open, a smaller result may follow. */
export class ResultTooLargeError extends MessageTooLargeError {
  constructor(size, limit) { super("result", size, limit); }
  get faultName() { return "RESULT_TOO_LARGE"; }
}

/** transmit() with a batch too large for one message; send it in several batches. */
export class BatchTooLargeError extends MessageTooLargeError {
  constructor(size, limit) { super("APDU batch", size, limit); }
  get faultName() { return "BATCH_TOO_LARGE"; }
}

/** A session call after the session ended (finished, failed, timed out or the helper left). */
export class SessionEndedError extends SamError {}

/** The SAM server is shutting down (SamServer.close()). */
export class ServerClosingError extends SamError {
  get faultName() { return "SERVER_SHUTDOWN"; }
}
