// kartoz-sam: the SAM server side of a kartozweb card session.
export { DEFAULT_FAULT_CAUSE, SamServer } from "./lib/server.js";
export { HELPER_STEP_LIMIT, MESSAGE_LIMIT, Session, SUBPROTOCOL } from "./lib/session.js";
export {
  BatchTooLargeError, CardTransmitError, HelperError, HelperGoneError, HelperProtocolError, MessageTooLargeError,
  NoCardError, ResultTooLargeError, SamError, ServerClosingError, SessionEndedError, StepTimeoutError,
} from "./lib/errors.js";
export {
  buildCommand, CardStatusError, carriesReferenceData, describeStatus, hex, loggableApdu, loggableBase64Apdu,
  parseCommand, parseResponse, REFERENCE_DATA_INSTRUCTIONS, ResponseApdu, toBytes,
} from "./lib/apdu.js";
