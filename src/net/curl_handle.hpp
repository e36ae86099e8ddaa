#pragma once
// libcurl handles that free themselves: internal to the net folder.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo::net {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, SlistDeleter>;

// A header or recipient list; the lines stop at the first that cannot be added.
inline CurlList make_list(const std::vector<std::string>& lines) {
  CurlList list;
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) break;
    (void)list.release();
    list.reset(next);
  }
  return list;
}

}  // namespace zelvo::net
