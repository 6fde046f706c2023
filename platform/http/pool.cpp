#include <mutex>
#include <vector>

#include "platform/http/detail.h"

namespace sarnik::http::detail {
namespace {

// Idle handles kept for reuse. Eight slots and the main thread need nine at once; a few more
// cover bursts. Each handle caches at most 2 connections, so at most 32 idle connections stay.
constexpr size_t maxIdleHandles = 16;

struct handlePool {
  std::mutex Mutex;
  std::vector<CURL*> Idle;
  std::vector<std::string> Resolve;
};

// Never destroyed: a handle returned during static destruction must still find its pool.
handlePool& pool() {
  static auto* p = new handlePool();
  return *p;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CURL* checkOutHandle() {
  globalInit();
  {
    std::lock_guard lock(pool().Mutex);
    if (!pool().Idle.empty()) {
      CURL* h = pool().Idle.back();
      pool().Idle.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void returnHandle(CURL* handle) {
  if (handle == nullptr) return;
  {
    std::lock_guard lock(pool().Mutex);
    if (pool().Idle.size() < maxIdleHandles) {
      pool().Idle.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

void dropIdleHandlesForTesting() {
  std::vector<CURL*> idle;
  {
    std::lock_guard lock(pool().Mutex);
    idle.swap(pool().Idle);
  }
  for (CURL* h : idle) curl_easy_cleanup(h);
}

void setResolveEntriesForTesting(std::vector<std::string> entries) {
  std::lock_guard lock(pool().Mutex);
  pool().Resolve = std::move(entries);
}

std::vector<std::string> resolveEntries() {
  std::lock_guard lock(pool().Mutex);
  return pool().Resolve;
}

}  // namespace sarnik::http::detail
