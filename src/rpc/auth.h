// The edge web site's sign-in record; it travels in the RPC encoding (and its login cookie uses
// the same encoding), so its codec lives with the registered types.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tavrolin::rpc {

struct Auth {
  std::string Username;  // signed-in user name, lower case
  bool IsAuth = false;
  bool IsAdmin = false;
  bool operator==(const Auth&) const = default;
};

void to_json(nlohmann::json& j, const Auth& v);
void from_json(const nlohmann::json& j, Auth& v);

}  // namespace tavrolin::rpc
