// Compiled by the build's checks: clean as it is, and with BAD_CASE=n set each case must fail to
// compile, since typed posting accepts only the payload declared for the code.
#include <memory>
#include <string>

#include "core/FileMeta.h"
#include "core/MessageQ.h"
#include "core/UserMeta.h"

void postRightTypes(MessageQ& q, FileMeta* record) {
  q.postMessage<MessageCode::StartDownload>(std::make_unique<FileMeta>());
  q.postMessage<MessageCode::ChatEvent>(nullptr);
  q.postMessage<MessageCode::RunCommand>("vr");
  q.postMessage<MessageCode::RunCommand>(std::make_unique<std::string>("vr"));
  q.postMessage<MessageCode::LoadAll>();
  (void)record;
#if BAD_CASE == 1
  q.postMessage<MessageCode::StartDownload>(record);  // a raw pointer: whose is it?
#elif BAD_CASE == 2
  q.postMessage<MessageCode::StartDownload>(std::string("name"));
#elif BAD_CASE == 3
  q.postMessage<MessageCode::RunCommand>(std::make_unique<FileMeta>());
#elif BAD_CASE == 4
  q.postMessage<MessageCode::LoadAll>(std::string("x"));  // a code that carries nothing
#elif BAD_CASE == 5
  q.postMessage<MessageCode::StartDownload>();  // the record is missing
#elif BAD_CASE == 6
  q.postMessage<18>();  // an unused code has no declared payload
#elif BAD_CASE == 7
  Message msg{MessageCode::LoadAll, nullptr};
  takePayload<MessageCode::LoadAll>(&msg);  // nothing to take
#elif BAD_CASE == 8
  q.postMessage<MessageCode::ProxyChanged>(nullptr);  // deleting an incomplete type
#endif
}
