// A request and response record pair, set up as a connection would.
#pragma once

#include <memory>

#include "core/core.h"

namespace kxtest {

struct Records {
    std::unique_ptr<httpRequest> req = std::make_unique<httpRequest>();
    std::unique_ptr<httpResponse> resp = std::make_unique<httpResponse>();
    Records() { init_request(req.get(), resp.get()); }
};

}  // namespace kxtest
