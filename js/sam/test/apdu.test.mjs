// The APDU helpers against commands and answers as real cards and readers exchange them.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  buildCommand, CardStatusError, carriesReferenceData, describeStatus, loggableApdu, loggableBase64Apdu,
  parseCommand, parseResponse,
} from "../index.js";

const bytes300 = Buffer.alloc(300, 0xab);

// [what, fields for buildCommand, the encoded command in hex, its ISO case, extended]
const COMMANDS = [
  ["SELECT MF by file id (no Le)", { ins: 0xa4, data: "3F00" }, "00A40000023F00", 3, false],
  ["SELECT a payment application by AID, Le 00", { ins: 0xa4, p1: 0x04, data: "A0000000041010", le: 256 },
    "00A4040007A000000004101000", 4, false],
  ["READ BINARY, all of the file (Le 00)", { ins: 0xb0, le: 0 }, "00B0000000", 2, false],
  ["READ BINARY 16 bytes at offset 0x0100", { ins: 0xb0, p1: 0x01, le: 16 }, "00B0010010", 2, false],
  ["GET CHALLENGE 8 bytes", { ins: 0x84, le: 8 }, "0084000008", 2, false],
  ["GET DATA, PIN try counter (9F17)", { cla: 0x80, ins: 0xca, p1: 0x9f, p2: 0x17, le: 0 }, "80CA9F1700", 2, false],
  ["VERIFY, ask the tries left (no data)", { ins: 0x20, p2: 0x81 }, "00200081", 1, false],
  ["VERIFY PIN 1234, format 1 padded with FF", { ins: 0x20, p2: 0x81, data: "31323334FFFFFFFF" },
    "002000810831323334FFFFFFFF", 3, false],
  ["READ BINARY 1024 bytes: extended Le", { ins: 0xb0, le: 1024 }, "00B00000000400", 2, true],
  ["READ BINARY, all of a large file: extended Le 0000", { ins: 0xb0, le: 65536 }, "00B00000000000", 2, true],
  ["EXTERNAL AUTHENTICATE forced extended", { ins: 0x82, data: "0102", extended: true },
    "00820000000002 0102".replace(" ", ""), 3, true],
  ["PSO: COMPUTE DIGITAL SIGNATURE with 300 bytes, Le 0000", { ins: 0x2a, p1: 0x9e, p2: 0x9a, data: bytes300, le: 0 },
    "002A9E9A00012C" + bytes300.toString("hex").toUpperCase() + "0000", 4, true],
];

describe("command APDUs", () => {
  test("build and parse the four ISO 7816-4 cases, short and extended", () => {
    for (const [what, fields, encoded, isoCase, extended] of COMMANDS) {
      const built = buildCommand(fields);
      assert.equal(built.toString("hex").toUpperCase(), encoded, what);
      const parsed = parseCommand(built);
      assert.equal(parsed.case, isoCase, what);
      assert.equal(parsed.extended, extended, what);
      assert.equal(parsed.ins, fields.ins, what);
      assert.equal(parsed.data.toString("hex").toUpperCase(), fields.data === undefined ? ""
        : Buffer.from(typeof fields.data === "string" ? Buffer.from(fields.data, "hex") : fields.data).toString("hex").toUpperCase(), what);
      // Le as it reads back: 00 stands for the maximum of its form.
      const le = fields.le === undefined ? undefined : fields.le === 65536 || (fields.le === 256 && !extended) ? 0 : fields.le;
      assert.equal(parsed.le, le, what);
    }
  });

  test("rejects what no card could take", () => {
    const cases = [
      [{ ins: 0x1a0 }, RangeError, /INS must be a byte/],
      [{ ins: 0xb0, le: 65537 }, RangeError, /Le must be 0 to 65536/],
      [{ ins: 0xd6, data: Buffer.alloc(65536) }, RangeError, /at most 65535/],
      [{ ins: 0xa4, data: "3F0" }, TypeError, /not a hex string/],
      [{ ins: 0xa4, data: "zz" }, TypeError, /not a hex string/],
    ];
    for (const [fields, type, message] of cases) assert.throws(() => buildCommand(fields), { name: type.name, message });
    for (const malformed of ["00A4", "00A4040002 3F", "00A4040003 3F00", "00B000000004", "00A404000000"]) {
      assert.throws(() => parseCommand(malformed), RangeError, malformed);
    }
  });
});

// [response in hex, data in hex, SW, name, retries left]
const RESPONSES = [
  ["6F108408A000000004101000A5049F6501FF9000", "6F108408A000000004101000A5049F6501FF", 0x9000, "SUCCESS", undefined],
  ["9F1701039000", "9F170103", 0x9000, "SUCCESS", undefined],
  ["9000", "", 0x9000, "SUCCESS", undefined],
  ["6A82", "", 0x6a82, "FILE_NOT_FOUND", undefined],
  ["63C2", "", 0x63c2, "VERIFICATION_FAILED", 2],
  ["63C0", "", 0x63c0, "VERIFICATION_FAILED", 0],
  ["6983", "", 0x6983, "AUTHENTICATION_METHOD_BLOCKED", undefined],
  ["6982", "", 0x6982, "SECURITY_STATUS_NOT_SATISFIED", undefined],
  ["6985", "", 0x6985, "CONDITIONS_NOT_SATISFIED", undefined],
  ["6110", "", 0x6110, "BYTES_AVAILABLE", undefined],
  ["6C08", "", 0x6c08, "WRONG_LE", undefined],
  ["6700", "", 0x6700, "WRONG_LENGTH", undefined],
  ["6A86", "", 0x6a86, "INCORRECT_P1_P2", undefined],
  ["6D00", "", 0x6d00, "INS_NOT_SUPPORTED", undefined],
  ["6E00", "", 0x6e00, "CLA_NOT_SUPPORTED", undefined],
  ["6F00", "", 0x6f00, "NO_PRECISE_DIAGNOSIS", undefined],
  ["4142436282", "414243", 0x6282, "END_OF_FILE", undefined],
  ["6310", "", 0x6310, "UNKNOWN_WARNING", undefined],
  ["6999", "", 0x6999, "UNKNOWN_ERROR", undefined],
];

describe("response APDUs", () => {
  test("split data and status word, and name the status", () => {
    for (const [encoded, data, sw, name, retries] of RESPONSES) {
      const response = parseResponse(encoded);
      assert.equal(response.data.toString("hex").toUpperCase(), data, encoded);
      assert.equal(response.sw, sw, encoded);
      assert.equal(response.sw1, sw >> 8, encoded);
      assert.equal(response.sw2, sw & 0xff, encoded);
      assert.equal(response.status, name, encoded);
      assert.equal(response.retriesLeft, retries, encoded);
      assert.equal(response.ok, sw === 0x9000 || sw >> 8 === 0x61, encoded);
    }
    assert.match(describeStatus(0x6110).text, /16 bytes announced/);
    assert.match(describeStatus(0x6100).text, /256 bytes announced/);
    assert.match(describeStatus(0x6c08).text, /has 8 bytes/);
    assert.match(describeStatus(0x63c2).text, /2 tries left/);
    assert.equal(String(parseResponse("4142439000")), "414243 9000 (SUCCESS: normal processing)");
    assert.throws(() => parseResponse("90"), RangeError);
  });

  test("check() gives the data or throws CardStatusError with the status", () => {
    assert.equal(parseResponse("01029000").check().toString("hex"), "0102");
    assert.equal(parseResponse("6F0284009000".slice(0, 8) + "6116").check().toString("hex"), "6f028400");
    assert.equal(parseResponse("6282").check([0x9000, 0x6282]).length, 0);
    assert.throws(() => parseResponse("9000").check([0x6282]), CardStatusError);
    assert.throws(() => parseResponse("6A82").check(), CardStatusError);
    try {
      parseResponse("63C1").check();
    } catch (e) {
      assert.ok(e instanceof CardStatusError);
      assert.equal(e.sw, 0x63c1);
      assert.equal(e.status, "VERIFICATION_FAILED");
      assert.equal(e.faultName, "CARD_STATUS");
      assert.match(e.message, /63C1: verification failed, 1 tries left/);
      return;
    }
    assert.fail("63C1 passed check()");
  });
});

describe("PIN-class commands, redacted as kartozweb's log does", () => {
  test("the reference data instructions hide their data, whatever the class", () => {
    // [command, carries reference data, as logged]
    const cases = [
      ["002000810831323334FFFFFFFF", true, "0020008108<8 bytes hidden>"],
      ["00200081", true, "00200081"],
      ["0021008104 31323334", true, "0021008104<4 bytes hidden>"],
      ["0024000110 3132333435363738 3837363534333231", true, "0024000110<16 bytes hidden>"],
      ["0025000104 31323334", true, "0025000104<4 bytes hidden>"],
      ["002C000010 3132333435363738 3132333435363738", true, "002c000010<16 bytes hidden>"],
      ["002D000104 31323334", true, "002d000104<4 bytes hidden>"],
      ["0026000104 31323334", true, "0026000104<4 bytes hidden>"],
      ["0028000104 31323334", true, "0028000104<4 bytes hidden>"],
      ["8020000004 31323334", true, "8020000004<4 bytes hidden>"],
      ["00A4040007A0000000041010", false, "00a4040007a0000000041010"],
      ["00B0000010", false, "00b0000010"],
      ["80CA9F1700", false, "80ca9f1700"],
      ["002A9E9A0401020304", false, "002a9e9a0401020304"],
    ];
    for (const [command, hidden, logged] of cases) {
      assert.equal(carriesReferenceData(command), hidden, command);
      assert.equal(loggableApdu(command), logged, command);
    }
  });

  test("in base64url form: six characters, then how many are hidden", () => {
    const verify = Buffer.from("002000810831323334FFFFFFFF", "hex");
    assert.equal(loggableBase64Apdu("ACAAgQgxMjM0_____w==", verify), "ACAAgQ<14 characters hidden>");
    const read = Buffer.from("00B0000010", "hex");
    assert.equal(loggableBase64Apdu("ALAAABA=", read), "ALAAABA=");
  });
});
