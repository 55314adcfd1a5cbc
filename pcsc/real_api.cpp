/*
 * Passes each Api call straight to the matching libpcsclite function and returns its code
 * unchanged. The forwarder holds no data, so one shared object serves every context and card, and
 * checks and error conversion are left to the callers.
 */
#include "pcsc/api.hpp"

namespace kartozweb::pcsc {
namespace {

class LibraryApi final : public Api {
 public:
  LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override {
    // The two null arguments are reserved by the library and carry nothing.
    return SCardEstablishContext(scope, nullptr, nullptr, context);
  }
  LONG ReleaseContext(SCARDCONTEXT context) override { return SCardReleaseContext(context); }
  LONG ListReaders(SCARDCONTEXT context, const char* groups, char* readers,
                   DWORD* readers_length) override {
    return SCardListReaders(context, groups, readers, readers_length);
  }
  LONG GetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                       DWORD count) override {
    return SCardGetStatusChange(context, timeout, states, count);
  }
  LONG Cancel(SCARDCONTEXT context) override { return SCardCancel(context); }
  LONG Connect(SCARDCONTEXT context, const char* reader, DWORD share_mode,
               DWORD preferred_protocols, SCARDHANDLE* card, DWORD* active_protocol) override {
    return SCardConnect(context, reader, share_mode, preferred_protocols, card, active_protocol);
  }
  LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci, const BYTE* send,
                DWORD send_length, SCARD_IO_REQUEST* receive_pci, BYTE* receive,
                DWORD* receive_length) override {
    return SCardTransmit(card, send_pci, send, send_length, receive_pci, receive, receive_length);
  }
  LONG Disconnect(SCARDHANDLE card, DWORD disposition) override {
    return SCardDisconnect(card, disposition);
  }
};

}  // namespace

// The object is made on first use, which the language makes safe when several threads arrive
// together. The reference stays good until static objects are destroyed at exit, so contexts and
// cards can keep its address.
Api& RealApi() {
  static LibraryApi api;
  return api;
}

}  // namespace kartozweb::pcsc
