#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/objstore/credentials.hpp>

#include <string>
#include <string_view>

// Text that came from the store (error bodies, keys, tokens) reaches a
// terminal or a log only through these: a hostile or broken store may echo
// the request's signature headers back, or send escape sequences.
namespace ombrel::objstore {

// `text` with every occurrence of the access key, the secret key and the
// session token replaced by "***", invalid UTF-8 shown as U+FFFD, and
// control characters (C0, DEL and C1) shown escaped as "\x1b" or "\u009b".
[[nodiscard]] std::string shown_store_text(std::string_view text, const Credentials& credentials);

// Every link of `error` passed through shown_store_text.
[[nodiscard]] Error shown_store_error(const Error& error, const Credentials& credentials);

} // namespace ombrel::objstore
