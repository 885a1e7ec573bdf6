/*
 * Exposes the stored route list and turns route records into router registrations, gathering one
 * pass's failures into a single error.
 */
#include "pkg/http/api.h"

namespace runtime::http {

const std::vector<Endpoint>& api::APIEndpoints() const { return endpoints; }

platform::Error RegisterEndpoints(platform::router::Router& router,
                                  const std::vector<Endpoint>& endpoints) {
    std::string failures;
    std::string methods;
    std::string path;
    for (const Endpoint& e : endpoints) {
        // The buffer is shared by all records; without this, earlier records' methods would be
        // registered here too.
        methods.clear();
        for (const std::string& m : e.Methods) {
            if (!methods.empty()) methods.push_back(',');
            methods.append(m);
        }
        // Version "v1.0" and route "state/<key>" give "/v1.0/state/<key>"; assign discards the
        // previous path.
        path.assign("/").append(e.Version).append("/").append(e.Route);
        if (platform::Error err = router.Handle(methods, path, e.Handler)) {
            if (!failures.empty()) failures.append("; ");
            failures.append("cannot register ").append(methods).append(" ").append(path);
            failures.append(": ").append(err.Text());
        }
    }
    // Each failure adds text, so empty text means success, also for an empty list.
    return failures.empty() ? platform::Error() : platform::Error::New(std::move(failures));
}

}  // namespace runtime::http
