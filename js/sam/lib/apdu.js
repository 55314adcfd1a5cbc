// Command and response APDUs as ISO/IEC 7816-4 lays them out, and the rule by which
// kartozweb keeps PINs out of its log, so a SAM server's own log can follow the same rule.

/** Bytes from a Uint8Array/Buffer, an array of byte values, or a hex string (blanks and colons allowed). */
export function toBytes(value, what = "value") {
  if (value instanceof Uint8Array) return Buffer.from(value.buffer, value.byteOffset, value.byteLength);
  if (typeof value === "string") {
    const digits = value.replace(/[\s:]/g, "");
    if (digits.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(digits)) {
      throw new TypeError(`${what}: not a hex string (an even number of hex digits): "${value.slice(0, 40)}"`);
    }
    return Buffer.from(digits, "hex");
  }
  if (Array.isArray(value) && value.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) {
    return Buffer.from(value);
  }
  throw new TypeError(`${what}: expected bytes (Uint8Array, Buffer, byte array) or a hex string`);
}

/** Upper-case hex of some bytes, the way card people write them. */
export function hex(bytes) {
  return toBytes(bytes).toString("hex").toUpperCase();
}

function byteField(value, name) {
  if (!Number.isInteger(value) || value < 0 || value > 0xff) {
    throw new RangeError(`${name} must be a byte (0 to 255), got ${value}`);
  }
  return value;
}

/**
 * A command APDU. `data` may be empty (cases 1 and 2); `le` is the number of bytes
 * expected back, 1 to 65536, where 0 means "as many as there are" (256 in short form,
 * 65536 in extended form); leave it out for cases 1 and 3. Extended length is chosen when
 * the data or Le does not fit the short form, or when `extended` is true.
 */
export function buildCommand({ cla = 0x00, ins, p1 = 0x00, p2 = 0x00, data, le, extended = false }) {
  const header = [byteField(cla, "CLA"), byteField(ins, "INS"), byteField(p1, "P1"), byteField(p2, "P2")];
  const body = data === undefined ? Buffer.alloc(0) : toBytes(data, "data");
  if (body.length > 65535) throw new RangeError(`data of ${body.length} bytes: at most 65535 fit a command`);
  if (le !== undefined && (!Number.isInteger(le) || le < 0 || le > 65536)) {
    throw new RangeError(`Le must be 0 to 65536, got ${le}`);
  }
  const long = extended || body.length > 255 || (le !== undefined && le > 256);
  const parts = [Buffer.from(header)];
  if (body.length > 0) {
    parts.push(long ? Buffer.from([0x00, body.length >> 8, body.length & 0xff]) : Buffer.from([body.length]));
    parts.push(body);
  }
  if (le !== undefined) {
    const value = le === 65536 || (le === 256 && !long) ? 0 : le;
    if (!long) parts.push(Buffer.from([value]));
    else if (body.length > 0) parts.push(Buffer.from([value >> 8, value & 0xff]));
    else parts.push(Buffer.from([0x00, value >> 8, value & 0xff]));
  }
  return Buffer.concat(parts);
}

/**
 * The fields of a command APDU: {cla, ins, p1, p2, data, le, extended, case}; `le` as
 * buildCommand takes it (0 for an Le field of zeros). Throws for bytes that are no
 * well-formed command.
 */
export function parseCommand(command) {
  const bytes = toBytes(command, "command");
  if (bytes.length < 4) throw new RangeError(`a command has at least 4 bytes (CLA INS P1 P2), got ${bytes.length}`);
  const [cla, ins, p1, p2] = bytes;
  const fields = { cla, ins, p1, p2, data: Buffer.alloc(0), le: undefined, extended: false, case: 1 };
  const rest = bytes.subarray(4);
  const malformed = () => new RangeError(`malformed command APDU ${hex(bytes)}`);
  if (rest.length === 0) return fields;
  if (rest.length === 1) return { ...fields, le: rest[0], case: 2 };
  if (rest[0] !== 0x00) {  // short form: Lc data [Le]
    const lc = rest[0];
    if (rest.length === 1 + lc) return { ...fields, data: rest.subarray(1), case: 3 };
    if (rest.length === 2 + lc) return { ...fields, data: rest.subarray(1, 1 + lc), le: rest[1 + lc], case: 4 };
    throw malformed();
  }
  // A leading zero: extended Le alone (3 bytes), or extended Lc with data and maybe Le.
  if (rest.length === 3) return { ...fields, le: rest.readUInt16BE(1), extended: true, case: 2 };
  if (rest.length < 4) throw malformed();
  const lc = rest.readUInt16BE(1);
  if (lc === 0) throw malformed();
  if (rest.length === 3 + lc) return { ...fields, data: rest.subarray(3), extended: true, case: 3 };
  if (rest.length === 5 + lc) {
    return { ...fields, data: rest.subarray(3, 3 + lc), le: rest.readUInt16BE(3 + lc), extended: true, case: 4 };
  }
  throw malformed();
}

// Status words by value; the families with a count in SW2 follow below.
const STATUS = new Map([
  [0x9000, ["SUCCESS", "normal processing"]],
  [0x6200, ["WARNING", "no information given, state unchanged"]],
  [0x6281, ["DATA_CORRUPTED", "part of the returned data may be corrupted"]],
  [0x6282, ["END_OF_FILE", "end of file or record reached before Le bytes"]],
  [0x6283, ["FILE_DEACTIVATED", "the selected file is deactivated"]],
  [0x6300, ["VERIFICATION_FAILED", "verification failed"]],
  [0x6400, ["EXECUTION_ERROR", "execution error, state unchanged"]],
  [0x6581, ["MEMORY_FAILURE", "memory failure"]],
  [0x6700, ["WRONG_LENGTH", "wrong length (Lc or Le)"]],
  [0x6881, ["LOGICAL_CHANNEL_NOT_SUPPORTED", "logical channel not supported"]],
  [0x6882, ["SECURE_MESSAGING_NOT_SUPPORTED", "secure messaging not supported"]],
  [0x6981, ["COMMAND_INCOMPATIBLE", "command incompatible with the file structure"]],
  [0x6982, ["SECURITY_STATUS_NOT_SATISFIED", "security status not satisfied (verify the PIN first)"]],
  [0x6983, ["AUTHENTICATION_METHOD_BLOCKED", "authentication method blocked (no tries left)"]],
  [0x6984, ["REFERENCE_DATA_NOT_USABLE", "reference data not usable"]],
  [0x6985, ["CONDITIONS_NOT_SATISFIED", "conditions of use not satisfied"]],
  [0x6986, ["COMMAND_NOT_ALLOWED", "command not allowed (no current file)"]],
  [0x6987, ["SM_OBJECTS_MISSING", "expected secure messaging data objects missing"]],
  [0x6988, ["SM_OBJECTS_INCORRECT", "secure messaging data objects incorrect"]],
  [0x6a80, ["INCORRECT_DATA", "incorrect parameters in the data field"]],
  [0x6a81, ["FUNCTION_NOT_SUPPORTED", "function not supported"]],
  [0x6a82, ["FILE_NOT_FOUND", "file or application not found"]],
  [0x6a83, ["RECORD_NOT_FOUND", "record not found"]],
  [0x6a84, ["NOT_ENOUGH_MEMORY", "not enough memory space in the file"]],
  [0x6a86, ["INCORRECT_P1_P2", "incorrect parameters P1-P2"]],
  [0x6a88, ["REFERENCED_DATA_NOT_FOUND", "referenced data or reference data not found"]],
  [0x6b00, ["WRONG_P1_P2", "wrong parameters P1-P2"]],
  [0x6d00, ["INS_NOT_SUPPORTED", "instruction code not supported or invalid"]],
  [0x6e00, ["CLA_NOT_SUPPORTED", "class not supported"]],
  [0x6f00, ["NO_PRECISE_DIAGNOSIS", "no precise diagnosis"]],
]);

/**
 * {name, text} for a status word: the common ones by name; 61xx, 6Cxx and 63Cx with their
 * count in the text; others by the family of SW1 ("UNKNOWN_WARNING", "UNKNOWN_ERROR").
 */
export function describeStatus(sw) {
  if (!Number.isInteger(sw) || sw < 0 || sw > 0xffff) throw new RangeError(`a status word is 0 to 0xFFFF, got ${sw}`);
  const known = STATUS.get(sw);
  if (known) return { name: known[0], text: known[1] };
  const sw1 = sw >> 8;
  const sw2 = sw & 0xff;
  if (sw1 === 0x61) {
    return { name: "BYTES_AVAILABLE", text: `${sw2 || 256} bytes announced (kartozweb fetches them with GET RESPONSE)` };
  }
  if (sw1 === 0x6c) return { name: "WRONG_LE", text: `wrong Le: the card has ${sw2 || 256} bytes` };
  if (sw1 === 0x63 && (sw2 & 0xf0) === 0xc0) {
    return { name: "VERIFICATION_FAILED", text: `verification failed, ${sw2 & 0x0f} tries left` };
  }
  if (sw1 === 0x62 || sw1 === 0x63) return { name: "UNKNOWN_WARNING", text: `warning ${hex([sw1, sw2])}` };
  return { name: "UNKNOWN_ERROR", text: `status ${hex([sw1, sw2])}` };
}

/** A response APDU: the data and the status word, split. */
export class ResponseApdu {
  constructor(bytes) {
    const all = toBytes(bytes, "response");
    if (all.length < 2) throw new RangeError(`a response has at least a status word (2 bytes), got ${all.length}`);
    /** The whole response, data and status word. */
    this.bytes = all;
    this.data = all.subarray(0, all.length - 2);
    this.sw1 = all[all.length - 2];
    this.sw2 = all[all.length - 1];
    this.sw = (this.sw1 << 8) | this.sw2;
    Object.freeze(this);
  }

  /**
   * True for 9000, and for 61xx: kartozweb fetches the data a card announces with 61xx
   * itself and returns it followed by that first status word, so 61xx arrives as success.
   */
  get ok() { return this.sw === 0x9000 || this.sw1 === 0x61; }
  /** The status word's name, e.g. "SUCCESS", "FILE_NOT_FOUND", "VERIFICATION_FAILED". */
  get status() { return describeStatus(this.sw).name; }
  /** The tries left that 63Cx reports, otherwise undefined. */
  get retriesLeft() { return this.sw1 === 0x63 && (this.sw2 & 0xf0) === 0xc0 ? this.sw2 & 0x0f : undefined; }
  /** Upper-case hex of the status word, e.g. "6A82". */
  get swHex() { return hex([this.sw1, this.sw2]); }

  /** The data when `ok` (or the status word is one of `accepted`); else throws CardStatusError. */
  check(accepted = []) {
    if ((accepted.length === 0 && this.ok) || accepted.includes(this.sw)) return this.data;
    throw new CardStatusError(this);
  }

  toString() {
    const { name, text } = describeStatus(this.sw);
    return `${this.data.length ? hex(this.data) + " " : ""}${this.swHex} (${name}: ${text})`;
  }
}

/** A card answered with a status word the SAM server did not accept (ResponseApdu.check). */
export class CardStatusError extends Error {
  constructor(response) {
    super(`the card answered ${response.swHex}: ${describeStatus(response.sw).text}`);
    this.name = "CardStatusError";
    this.response = response;
    this.sw = response.sw;
    this.status = response.status;
  }

  /** What a session that ends because of this error names in its close notification. */
  get faultName() { return "CARD_STATUS"; }
}

export function parseResponse(bytes) {
  return new ResponseApdu(bytes);
}

/**
 * The instructions whose data field holds a PIN, a PUK or new reference data: VERIFY (20,
 * 21), CHANGE REFERENCE DATA (24, 25), RESET RETRY COUNTER (2C, 2D), DISABLE (26) and
 * ENABLE (28) VERIFICATION REQUIREMENT. kartozweb hides their data in its log, whatever
 * the class byte.
 */
export const REFERENCE_DATA_INSTRUCTIONS = Object.freeze([0x20, 0x21, 0x24, 0x25, 0x2c, 0x2d, 0x26, 0x28]);

/** True when a command carries reference data (a PIN-class command). */
export function carriesReferenceData(command) {
  const bytes = toBytes(command, "command");
  return bytes.length >= 2 && REFERENCE_DATA_INSTRUCTIONS.includes(bytes[1]);
}

/**
 * A command as a log line may show it, as kartozweb's log does: lower-case hex, or for a
 * PIN-class command its first five bytes (CLA INS P1 P2 Lc) and "<N bytes hidden>".
 */
export function loggableApdu(command) {
  const bytes = toBytes(command, "command");
  if (!carriesReferenceData(bytes) || bytes.length <= 5) return bytes.toString("hex");
  return `${bytes.subarray(0, 5).toString("hex")}<${bytes.length - 5} bytes hidden>`;
}

/** The same for a command in the session's base64url form: the first six characters, then the count hidden. */
export function loggableBase64Apdu(text, command) {
  if (!carriesReferenceData(command) || text.length <= 6) return text;
  return `${text.slice(0, 6)}<${text.length - 6} characters hidden>`;
}
