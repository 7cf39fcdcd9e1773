/*
 * Turns a StoreConfig into signed HTTP requests against one bucket and prefix. The endpoint and
 * the location text are checked and split, and object and listing addresses are built from them
 * with the key encoders. Each BucketClient call fills a request from request(), adjusts its
 * method, headers, body or deadline, and passes it to send(). send() checks the configuration
 * again, sends through the client's one http::Session, turns statuses of 300 or more into errors
 * read from the store's XML body, and masks credentials in any error text. Listing follows
 * continuation tokens page by page within the caller's limits and returns keys relative to the
 * prefix.
 */
#include <ombrel/core/address.hpp>
#include <ombrel/objstore/bucket.hpp>
#include <ombrel/objstore/key_encoding.hpp>
#include <ombrel/objstore/key_segments.hpp>
#include <ombrel/objstore/store_text.hpp>

#include <set>

namespace ombrel::objstore {
namespace {

// Given to the session as its low-speed threshold in bytes; the other two patience figures come
// from the configured stall seconds.
constexpr std::uint32_t k_low_speed_bytes = 1024;
// A bounded request may last this many stall periods: with stall_seconds 30 it gets 150 seconds.
constexpr std::uint32_t k_bounded_stalls = 5;

// A checked endpoint: the scheme without "://", and the authority as host and optional port with
// trailing slashes removed.
struct Endpoint {
  std::string scheme;
  std::string authority;
};

// The endpoint as a message may show it: its user information hidden whole
// (a user name may be an access key), and anything after a "?" or "#",
// which may hold a signed query.
std::string shown_endpoint(std::string_view endpoint) {
  // The replacements below run on redact_address's result.
  std::string shown = redact_address(endpoint);
  const std::size_t scheme_end = shown.find("://");
  // Without "://" the whole string counts as authority, so an "@" anywhere can mark user
  // information.
  const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  if (const std::size_t at = shown.rfind('@'); at != std::string::npos && at >= authority) {
    shown.replace(authority, at - authority, "***");
  }
  // Everything after the first "?" or "#" becomes "***"; the marker itself stays.
  if (const std::size_t query = shown.find_first_of("?#"); query != std::string::npos) {
    shown.replace(query + 1, std::string::npos, "***");
  }
  return shown;
}

Result<Endpoint> split_endpoint(std::string_view endpoint) {
  std::string_view rest = endpoint;
  std::string scheme;
  if (rest.starts_with("https://")) {
    scheme = "https";
  } else if (rest.starts_with("http://")) {
    scheme = "http";
  } else {
    return fail("endpoint \"" + shown_endpoint(endpoint) +
                "\" must start with http:// or https://");
  }
  rest.remove_prefix(scheme.size() + 3);
  while (rest.ends_with('/')) {
    rest.remove_suffix(1);
  }
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) {
    return fail("endpoint \"" + shown_endpoint(endpoint) +
                "\" must be a scheme and a host (with a port perhaps), nothing else");
  }
  return Endpoint{std::move(scheme), std::string(rest)};
}

// Builds "status 403: CODE: message"; when the body is not an <Error> document only "status N"
// remains, and an empty message is left out.
std::string status_message(const http::Answer& answer) {
  std::string message = "status " + std::to_string(answer.status);
  if (const auto error = parse_store_error(answer.body)) {
    message += ": " + error->code;
    if (!error->message.empty()) {
      message += ": " + error->message;
    }
  }
  return message;
}

// The bucket's own address, ending in "/", for listings.
Result<std::string> bucket_address(const StoreConfig& config) {
  const Endpoint endpoint = OMBREL_TRY(split_endpoint(config.endpoint));
  const std::string bucket = encode_query_value(config.location.bucket);
  if (config.addressing == Addressing::virtual_host) {
    return endpoint.scheme + "://" + bucket + "." + endpoint.authority + "/";
  }
  return endpoint.scheme + "://" + endpoint.authority + "/" + bucket;
}

// A value passes through untouched; only an error goes through shown_store_error, so every link of
// its message has credentials masked and control characters escaped.
template <class T>
Result<T> shown_safely(Result<T> result, const Credentials& credentials) {
  if (!result) {
    return std::unexpected(shown_store_error(result.error(), credentials));
  }
  return result;
}

} // namespace

Result<BucketLocation> parse_bucket_location(std::string_view text) {
  constexpr std::string_view k_scheme = "s3://";
  if (!text.starts_with(k_scheme)) {
    return fail("\"" + std::string(text) + "\" is not an s3://BUCKET/PREFIX location");
  }
  text.remove_prefix(k_scheme.size());
  const std::size_t slash = text.find('/');
  BucketLocation location{.bucket = std::string(text.substr(0, slash)), .prefix = {}};
  if (location.bucket.empty()) {
    return fail("s3:// location without a bucket name");
  }
  if (slash != std::string_view::npos) {
    std::string_view prefix = text.substr(slash + 1);
    while (prefix.ends_with('/')) {
      prefix.remove_suffix(1);
    }
    location.prefix = std::string(prefix);
  }
  // An empty prefix is allowed, but an inner empty segment such as "p//q", or a "." or ".."
  // segment, is refused here, once, before any address is built from the location.
  if (has_dot_or_empty_segment(location.bucket) ||
      (!location.prefix.empty() && has_dot_or_empty_segment(location.prefix))) {
    return fail("\"s3://" + std::string(text) +
                "\": a bucket or prefix may not hold an empty, \".\" or \"..\" segment");
  }
  return location;
}

// Joins prefix and relative key with one "/", encodes the key with its slashes kept, and places
// the bucket as bucket_address does: prefix "p" and key "a b" end the address in "/p/a%20b".
Result<std::string> object_address(const StoreConfig& config, std::string_view relative_key) {
  const Endpoint endpoint = OMBREL_TRY(split_endpoint(config.endpoint));
  std::string key = config.location.prefix.empty()
                        ? std::string(relative_key)
                        : config.location.prefix + "/" + std::string(relative_key);
  if (config.addressing == Addressing::virtual_host) {
    return endpoint.scheme + "://" + encode_query_value(config.location.bucket) + "." +
           endpoint.authority + "/" + encode_key(key);
  }
  return endpoint.scheme + "://" + endpoint.authority + "/" +
         encode_query_value(config.location.bucket) + "/" + encode_key(key);
}

// m_session reads m_config.stall_seconds after the move, which requires m_config to be declared
// before m_session, since members are initialised in declaration order.
BucketClient::BucketClient(StoreConfig config)
    : m_config(std::move(config)),
      m_session(http::Session::k_default_body_limit,
                http::Patience{.low_speed_bytes = k_low_speed_bytes,
                               .stall_seconds = m_config.stall_seconds,
                               .bounded_seconds = m_config.stall_seconds * k_bounded_stalls}) {}

// The unencoded full key, joined as object_address joins it, used only in messages.
std::string BucketClient::full_key(std::string_view relative_key) const {
  return m_config.location.prefix.empty()
             ? std::string(relative_key)
             : m_config.location.prefix + "/" + std::string(relative_key);
}

std::string BucketClient::shown(std::string_view relative_key) const {
  return "s3://" + m_config.location.bucket + "/" + full_key(relative_key);
}

// Every request starts signed with the configured region and credentials and carries the hash of
// an empty body; callers replace headers, body, hash, signing or deadline as they need.
http::Request BucketClient::request(http::Method method, std::string address,
                                    std::string shown) const {
  return http::Request{
      .method = method,
      .address = std::move(address),
      .shown_address = std::move(shown),
      .headers = {},
      .signing = http::AwsSigning{.region = m_config.region,
                                  .access_key = m_config.credentials.access_key,
                                  .secret_key = m_config.credentials.secret_key,
                                  .session_token = m_config.credentials.session_token},
      .content_sha256 = std::string(http::k_empty_sha256),
      .body = std::nullopt,
  };
}

Result<http::Answer> BucketClient::send(const http::Request& request, std::string_view verb,
                                        std::optional<long> also_accepted) {
  // The lambda sends every early return of OMBREL_TRY through shown_safely as well.
  const auto sent = [&]() -> Result<http::Answer> {
    // The configuration is checked on every send, before any credential reaches a header.
    OMBREL_TRY_CONTEXT(check_store_config(m_config),
                       std::string(verb) + " " + request.shown_address);
    http::Answer answer = OMBREL_TRY_CONTEXT(m_session.send(request),
                                             std::string(verb) + " " + request.shown_address);
    // also_accepted is empty for most calls, and an empty optional never equals a status, so then
    // every status of 300 or more, redirects included, is an error; last_modified accepts 404 and
    // readable_anonymously 403.
    if (answer.status >= 300 && answer.status != also_accepted) {
      return fail(std::string(verb) + " " + request.shown_address + ": " + status_message(answer));
    }
    return answer;
  };
  return shown_safely(sent(), m_config.credentials);
}

// Wraps the whole listing, so errors from parsing and from the limits, which may quote keys or
// tokens, are masked too.
Result<std::vector<ListedObject>> BucketClient::list(const ListingLimits& limits) {
  return shown_safely(list_pages(limits), m_config.credentials);
}

Result<std::vector<ListedObject>> BucketClient::list_pages(const ListingLimits& limits) {
  const std::string base = OMBREL_TRY(bucket_address(m_config));
  // The prefix ends in "/", so prefix "p" matches "p/x" but not "p2/x".
  const std::string prefix = m_config.location.prefix.empty() ? "" : m_config.location.prefix + "/";
  const std::string shown_listing = "list s3://" + m_config.location.bucket + "/" + prefix;
  std::vector<ListedObject> objects;
  std::size_t listed = 0;
  std::size_t pages = 0;
  std::set<std::string, std::less<>> tokens_seen;
  std::optional<std::string> token;
  // Parameters in byte order, as the signature covers the query as given.
  do {
    // A path-style base lacks the trailing "/", which is added here; the parameters then run
    // continuation-token, list-type, prefix.
    std::string address = base + (base.ends_with('/') ? "?" : "/?");
    if (token) {
      address += "continuation-token=" + encode_query_value(*token) + "&";
    }
    address += "list-type=2&prefix=" + encode_query_value(prefix);
    http::Request page_request = request(http::Method::get, std::move(address),
                                         "s3://" + m_config.location.bucket + "/" + prefix);
    // Each page gets the bounded deadline.
    page_request.deadline = http::Deadline::bounded;
    const http::Answer answer = OMBREL_TRY(send(page_request, "list"));
    ListingPage page = OMBREL_TRY_CONTEXT(parse_listing_page(answer.body), shown_listing);
    ++pages;
    listed += page.objects.size();
    // listed counts every object the store returned, including keys dropped below, so a store
    // sending only foreign keys still reaches the limit.
    if (listed > limits.objects) {
      return fail(shown_listing + ": the store listed more than " + std::to_string(limits.objects) +
                  " objects; refusing to read on");
    }
    for (ListedObject& object : page.objects) {
      // Such a key could only be asked for by another object's address.
      if (object.key.starts_with(prefix) &&
          !has_dot_or_empty_segment(std::string_view(object.key).substr(prefix.size()))) {
        object.key.erase(0, prefix.size());
        objects.push_back(std::move(object));
      }
    }
    token = std::move(page.continuation_token);
    // insert's second member is false when the token was already in the set.
    if (token && !tokens_seen.insert(*token).second) {
      return fail(shown_listing + ": the store gave continuation token \"" + *token +
                  "\" a second time; the listing would never end");
    }
    // pages counts pages already read, so with limits.pages 3 a third page that still carries a
    // token fails instead of asking for a fourth.
    if (token && pages >= limits.pages) {
      return fail(shown_listing + ": the listing goes on past " + std::to_string(limits.pages) +
                  " pages; refusing to read on");
    }
  } while (token);
  return objects;
}

Result<std::optional<std::string>> BucketClient::put(std::string_view relative_key,
                                                     const PutObject& object) {
  // The object's headers replace the empty default set, and the caller's content hash is signed in
  // place of the empty-body hash.
  http::Request put = request(http::Method::put, OMBREL_TRY(object_address(m_config, relative_key)),
                              shown(relative_key));
  put.headers = object.headers;
  put.content_sha256 = object.content_sha256;
  put.body = object.body;
  const http::Answer answer = OMBREL_TRY(send(put, "upload"));
  // The ETag the session reported, which may be absent.
  return answer.etag;
}

Result<std::string> BucketClient::get(std::string_view relative_key) {
  const http::Request get = request(
      http::Method::get, OMBREL_TRY(object_address(m_config, relative_key)), shown(relative_key));
  // The whole body as the session returned it.
  return OMBREL_TRY(send(get, "download")).body;
}

Result<std::optional<std::int64_t>> BucketClient::last_modified(std::string_view relative_key) {
  constexpr long k_not_found = 404;
  http::Request head = request(
      http::Method::head, OMBREL_TRY(object_address(m_config, relative_key)), shown(relative_key));
  head.deadline = http::Deadline::bounded;
  // 404 passes through send, so a missing object reads as nothing rather than as an error.
  const http::Answer answer = OMBREL_TRY(send(head, "look at", k_not_found));
  if (answer.status == k_not_found) {
    return std::nullopt;
  }
  // A missing or unreadable Last-Modified header is an error, not nothing.
  const auto seconds =
      answer.last_modified ? parse_store_time(*answer.last_modified) : std::nullopt;
  if (!seconds) {
    // This message names the key and does not pass through send, so it is masked here directly.
    return fail(shown_store_text("look at " + shown(relative_key) +
                                     ": the store gave no Last-Modified date it can read",
                                 m_config.credentials));
  }
  return *seconds;
}

Status BucketClient::remove(std::string_view relative_key) {
  http::Request remove =
      request(http::Method::remove, OMBREL_TRY(object_address(m_config, relative_key)),
              shown(relative_key));
  remove.deadline = http::Deadline::bounded;
  // The answer is discarded; any status below 300 counts as removed.
  OMBREL_TRY(send(remove, "remove"));
  return {};
}

Result<bool> BucketClient::readable_anonymously(std::string_view relative_key) {
  constexpr long k_forbidden = 403;
  http::Request head = request(
      http::Method::head, OMBREL_TRY(object_address(m_config, relative_key)), shown(relative_key));
  // Unsigned, so the store judges the request as from anyone: 403 means not readable anonymously,
  // any other status below 300 means readable, and other errors fail.
  head.signing = std::nullopt;
  head.deadline = http::Deadline::bounded;
  const http::Answer answer = OMBREL_TRY(send(head, "look without credentials at", k_forbidden));
  return answer.status != k_forbidden;
}

Status BucketClient::make_public_read(std::string_view relative_key) {
  // "acl=" rather than "acl": the signature covers the query as given, and
  // the store signs a parameter without a value as "acl=".
  http::Request put =
      request(http::Method::put,
              OMBREL_TRY(object_address(m_config, relative_key)) + "?acl=", shown(relative_key));
  // A canned ACL header; with the "?acl=" query the request sets the object's ACL and sends no
  // body, keeping the empty-body hash.
  put.headers = {{"x-amz-acl", "public-read"}};
  put.deadline = http::Deadline::bounded;
  OMBREL_TRY(send(put, "make public-read"));
  return {};
}

} // namespace ombrel::objstore
