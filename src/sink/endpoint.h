/* The endpoint grammar of a stream: "nats://" HOST-PART ["/" STREAM], the
 * host part being [CREDENTIALS "@"] SERVERS, the credentials running to its
 * last "@", the servers one server or a comma-separated list; and the rules
 * a subject built from the stream name has to keep. stream.h tells the
 * grammar in full, as a caller sees it. */
#ifndef KS_SINK_ENDPOINT_H
#define KS_SINK_ENDPOINT_H

#include <stddef.h>

#include <string>
#include <vector>

namespace ks::endpoint {

/* What goes before the "@": "USER:PASSWORD" (split at the first ":"), or a
 * token without one. The client is given them decoded, on their own: it
 * does not decode a URL's, and would prefer them to these. */
struct Credentials {
    bool given = false;
    bool is_token = false;
    std::string user; /* or the token */
    std::string password;
};

/* An endpoint taken apart: what the connection is made with. */
struct Endpoint {
    std::string stream_name;       /* "default" when the endpoint names none */
    Credentials credentials;
    std::vector<std::string> urls; /* "nats://" and one server each, without credentials */
};

/* Takes `endpoint` (not null) apart. `longest_suffix` is the length of the
 * longest subject suffix the stream will publish under, which decides the
 * longest stream name. Throws the ks::OpenFailure of ks::refuse_open()
 * naming the rule broken, never quoting the credentials; std::bad_alloc on
 * allocation failure. */
Endpoint parse(const char *endpoint, size_t longest_suffix);

/* A token that is exactly "*" or ">" makes the subject a pattern. */
bool has_wildcard_token(const char *name);

/* Whether the client can publish on `subject` as it stands: no wildcard
 * token, no whitespace, no empty token. */
bool is_valid_subject(const char *subject);

}  // namespace ks::endpoint

#endif
