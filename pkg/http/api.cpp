#include "pkg/http/api.h"

namespace runtime::http {

const std::vector<Endpoint>& api::APIEndpoints() const { return endpoints; }

}  // namespace runtime::http
