/*
 * Summarises files in parallel and returns one result per file, in input order. Workers draw
 * indices from a shared atomic counter while the calling thread waits, reports progress and then
 * joins them. The first exception stops further files from being handed out and is rethrown after
 * the join; a cancel ends in a KoraError instead of a partial result.
 */
#include "analysis/summary_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "analysis/health_summary.h"
#include "koralib/core/error.h"

namespace tracelens::scan {

std::vector<health::Summarised> summarise_all(const std::vector<std::string>& files,
                                              const health::SummaryStore& store,
                                              const PoolOptions& opt) {
  std::vector<health::Summarised> done(files.size());
  std::atomic<size_t> next{0}, finished{0};
  std::atomic<uint64_t> bytes{0};
  std::mutex mu;
  std::condition_variable cv;
  std::exception_ptr failure;
  auto cancelled = [&] { return opt.cancel && opt.cancel->load(); };
  auto work = [&] {
    for (;;) {
      size_t i = next++;
      if (i >= files.size() || cancelled()) return;
      try {
        done[i] = store.summarise(files[i], bytes, opt.cancel);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!failure) failure = std::current_exception();
        // Later draws now see an index past the end, so idle workers quit; files already begun
        // elsewhere still run on.
        next = files.size();
      }
      ++finished;
      cv.notify_one();
    }
  };
  unsigned n = opt.threads ? opt.threads : std::max(1u, std::thread::hardware_concurrency());
  // No more threads than files, e.g. 3 for 3 files on 8 cores, and one even for an empty list.
  n = static_cast<unsigned>(std::min<size_t>(n, std::max<size_t>(files.size(), 1)));
  auto t0 = std::chrono::steady_clock::now();
  auto report = [&] {
    if (!opt.progress) return;
    Progress p;
    p.files = files.size();
    p.files_done = finished.load();
    p.bytes_read = bytes.load();
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    opt.progress(p);
  };
  {
    std::vector<std::thread> pool;
    for (unsigned k = 0; k < n; ++k) pool.emplace_back(work);
    std::unique_lock lock(mu);
    while (finished.load() < files.size() && !failure && !cancelled()) {
      // Short waits: a cancel is seen within one of them.
      cv.wait_for(lock, std::chrono::milliseconds(50));
      lock.unlock();
      report();
      lock.lock();
    }
    // A failing worker needs mu to store its exception, so joining with it held could deadlock.
    lock.unlock();
    for (auto& t : pool) t.join();
  }
  if (failure) std::rethrow_exception(failure);
  if (cancelled()) throw koralib::KoraError("cancelled");
  report();
  return done;
}

}  // namespace tracelens::scan
