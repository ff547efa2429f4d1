/*
 * Ties each libcurl handle to its matching free function through unique_ptr, which skips the
 * deleter for null.
 */
#pragma once
// Owning handles for libcurl's C objects.

#include <curl/curl.h>

#include <memory>

namespace platform::httpclient {

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
    // Frees every node from this one on, so the owner must hold the head.
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace platform::httpclient
