#pragma once
// What is logged of an identity service's reply: bounded in size, with the
// caller's secrets masked where they stand as whole string values. Nothing
// the caller sends can rename a member, drop one or mask text that is not
// a secret, so the record says what the service said.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quellar {

// At most this much of a reply is logged; the rest is left out with a note.
inline constexpr std::size_t kLoggedReplyBytes = 4096;

// What stands in the log for a secret.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// The reply `body` as it is logged, in time and memory linear in its size:
// - empty: empty;
// - one well-formed JSON text: the text byte for byte, except that every
//   string value (member names are never touched) that, unescaped, equals
//   one of the non-empty `secrets` is written "[REDACTED]"; a secret inside
//   a longer string is that string's business and stays;
// - anything else: only a note of its length, since text that is not JSON
//   cannot be told from the secrets it may quote.
// Beyond kLoggedReplyBytes of that, the rest is left out and a note with
// the body's whole length follows (see truncationNote).
std::string redactSecrets(std::string_view body, std::initializer_list<std::string_view> secrets);

// The notes written in place of what is not logged.
std::string notJsonNote(std::size_t bodySize);
std::string truncationNote(std::size_t bodySize);

}  // namespace quellar
