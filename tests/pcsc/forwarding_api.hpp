// Passes every call on to another Api; tests derive from it to change one call of the real
// service (for example to list a reader that is already gone).
#pragma once

#include "pcsc/api.hpp"

namespace kartozweb::pcsc::testing {

// Keeps nothing but a reference to the inner Api, so handles, codes and output pointers pass
// through untouched, and a context opened here is the inner one's own.
class ForwardingApi : public Api {
 public:
  // Without an argument the calls go to RealApi(). The inner Api is not owned and must outlive
  // this object.
  explicit ForwardingApi(Api& inner = RealApi()) : inner_(inner) {}

  LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override {
    return inner_.EstablishContext(scope, context);
  }
  LONG ReleaseContext(SCARDCONTEXT context) override { return inner_.ReleaseContext(context); }
  LONG ListReaders(SCARDCONTEXT context, const char* groups, char* readers,
                   DWORD* readers_length) override {
    return inner_.ListReaders(context, groups, readers, readers_length);
  }
  LONG GetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                       DWORD count) override {
    return inner_.GetStatusChange(context, timeout, states, count);
  }
  // Nothing here locks, so a cancel gets through while another thread's status wait is still
  // asleep in the inner Api.
  LONG Cancel(SCARDCONTEXT context) override { return inner_.Cancel(context); }
  LONG Connect(SCARDCONTEXT context, const char* reader, DWORD share_mode,
               DWORD preferred_protocols, SCARDHANDLE* card, DWORD* active_protocol) override {
    return inner_.Connect(context, reader, share_mode, preferred_protocols, card, active_protocol);
  }
  LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci, const BYTE* send,
                DWORD send_length, SCARD_IO_REQUEST* receive_pci, BYTE* receive,
                DWORD* receive_length) override {
    return inner_.Transmit(card, send_pci, send, send_length, receive_pci, receive, receive_length);
  }
  LONG Disconnect(SCARDHANDLE card, DWORD disposition) override {
    return inner_.Disconnect(card, disposition);
  }

 protected:
  // Open to derived classes, so an override can make the inner call and then change its result.
  Api& inner_;
};

}  // namespace kartozweb::pcsc::testing
