#pragma once
// What a server's ageing step uses of the list that keeps the record (the server pool): its clock,
// its allowance of status requests and the annex they go out on. The pool implements it and hands
// itself in by reference, so a record sees neither the pool nor its owner. Task thread.
#include <cstdint>

class ExServerAnnex;

class ServerAgeingHost {
 public:
  // The sum of the slices' elapsed times, ms.
  virtual int64_t clockMs() const = 0;
  // True, and one request fewer to spare, when a status request may go out now.
  virtual bool takeStatusRequest() = 0;
  // Null: nothing is sent.
  virtual ExServerAnnex* annex() = 0;

 protected:
  ~ServerAgeingHost() = default;
};
