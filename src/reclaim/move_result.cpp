#include "reclaim/move_external.hpp"

namespace corvane {

ojson to_json(const MoveResult& result) {
  ojson j = ojson::object();
  j["success"] = result.success;
  j["movedTo"] = result.moved_to;
  j["symlinksCreated"] = result.symlinks_created;
  j["freedBytes"] = result.freed_bytes;
  j["error"] = result.error ? ojson(*result.error) : ojson(nullptr);
  if (!result.failure_states.empty()) j["failureStates"] = result.failure_states;
  // The page tells failures apart by this code, never by the error's words.
  j["errorCode"] = result.error ? ojson(result.error_code.value_or(kFailed)) : ojson(nullptr);
  if (result.cancelled) j["cancelled"] = true;
  return j;
}

}  // namespace corvane
