/*
 * Turns a connection status record into JSON with a fixed key order, omitting unset optional
 * members.
 */
#include "records/QvGlobal.hpp"

namespace qv {

nlohmann::ordered_json ConnectionStateRecord::toJson() const {
  nlohmann::ordered_json j;
  j["status"] = status;
  if (msg) j["msg"] = *msg;
  if (qvErrorCode) j["qvErrorCode"] = *qvErrorCode;
  if (token) j["token"] = *token;
  return j;
}

}  // namespace qv
