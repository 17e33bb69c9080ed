// Failures of the port as exceptions: SerPort_Exception names the operation (member
// id) and the error id, and carries a message built the moment it is constructed,
// while the system's last error is still the one the failing call left.
#ifndef ZENTRAVA_SERPORT_E_H
#define ZENTRAVA_SERPORT_E_H

#include <exception>

#include "serport.h"

enum {
    SP_ID_CHECK = -10,
    SP_ID_OPEN = -11,
    SP_ID_WRITE = -12,
    SP_ID_READ = -13,
    SP_ID_WAITFORREADS = -14,
    SP_ID_WAITFORWRITES = -15,
    SP_ID_PENDINGREADS = -16,
    SP_ID_SENDBREAK = -17,
    SP_ID_PURGEALL = -18,
    SP_ID_PURGEREADS = -19,
    SP_ID_PURGEWRITES = -20,
    SP_ID_SETFLOWRTSCTS = -21,
    SP_ID_SETFLOWXONXOFF = -22,
    SP_ID_SETFLOWOFF = -23,
    SP_ID_SETDTR = -24,
    SP_ID_SETRTS = -25,
    SP_ID_CLEARDTR = -26,
    SP_ID_CLEARRTS = -27,
    SP_ID_GETLINESTATE = -28,
    SP_ID_GETCOMSTATUS = -29,
};

class SerPort_Exception : public std::exception {
  public:
    /// Builds the message from the ids; for the system error ids (-200 ... -270) it
    /// takes the text of the calling thread's last system error, so construct it
    /// right after the failing call.
    SerPort_Exception(int member_id, int error_id) noexcept;
    const char* what() const noexcept override { return message; }
    virtual int Member() const noexcept { return member; }
    virtual int Errno() const noexcept { return error; }

  private:
    int member;
    int error;
    char message[1024];
};

/// The upload's port: every operation that fails throws SerPort_Exception with its
/// member id and result; other results come back unchanged. Close() never throws.
class SerPort_E : public SerPort {
  public:
    int Check(const char* name);
    int Open(const char* name, int bitrate, const char* mode, int queue_kib);
    int Write(const void* data, unsigned len);
    int Read(void* buf, unsigned len);
    int PendingReads();
    int WaitForReads(int timeout_ms);
    int WaitForWrites();
    int PurgeReads();
    int PurgeWrites();
    int PurgeAll();
    int SetRTS();
    int ClearRTS();
    int SetDTR();
    int ClearDTR();
    int SetFlowOff();
    int SetFlowXonXoff();
    int SetFlowRtsCts();
    int SendBreak();
    int GetLineState();
    int GetComStatus(SerPort_INFO* info);
};

#endif
