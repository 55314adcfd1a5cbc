// The smart-card service calls the program makes, behind an interface with the C library's
// signatures, so that tests can put any return code in any place. RealApi() forwards to
// libpcsclite; nothing else in the program calls the library directly.
//
// Thread-safety: an Api may be called from any thread; the service allows one thread per
// context at a time, except Cancel, which exists to be called while another thread waits.
#pragma once

#include <winscard.h>

namespace kartozweb::pcsc {

class Api {
 public:
  virtual ~Api() = default;

  virtual LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) = 0;
  virtual LONG ReleaseContext(SCARDCONTEXT context) = 0;
  virtual LONG ListReaders(SCARDCONTEXT context, const char* groups, char* readers,
                           DWORD* readers_length) = 0;
  virtual LONG GetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                               DWORD count) = 0;
  virtual LONG Cancel(SCARDCONTEXT context) = 0;
  virtual LONG Connect(SCARDCONTEXT context, const char* reader, DWORD share_mode,
                       DWORD preferred_protocols, SCARDHANDLE* card, DWORD* active_protocol) = 0;
  virtual LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci, const BYTE* send,
                        DWORD send_length, SCARD_IO_REQUEST* receive_pci, BYTE* receive,
                        DWORD* receive_length) = 0;
  virtual LONG Disconnect(SCARDHANDLE card, DWORD disposition) = 0;
};

// The process-wide forwarder to libpcsclite.
Api& RealApi();

// The pseudo reader whose state changes when a reader is attached or detached.
inline constexpr char kPnpNotification[] = "\\\\?PnP?\\Notification";

// Large enough for any extended-length response; the service refuses smaller buffers for
// some readers.
inline constexpr DWORD kReceiveBufferSize = MAX_BUFFER_SIZE_EXTENDED;

}  // namespace kartozweb::pcsc
