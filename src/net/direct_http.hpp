#pragma once
// HTTP/1.1 spoken directly on Boost.Beast, for the requests that need nothing only libcurl
// has (http_client.cpp decides): it answers with the same fields, texts and error kinds.
// Internal to the net folder.
#include "net/http_client.hpp"

namespace zelvo::net {

// One GET or POST to an http or https address, without a proxy; redirects are reported,
// not followed; a body larger than max_body_bytes fails the call.
HttpResponse direct_request(const HttpRequest& request);

}  // namespace zelvo::net
