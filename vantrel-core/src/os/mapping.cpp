/*
 * Maps file ranges as shared memory and passes the kernel hints about which pages will be needed.
 * A Mapping is tracked for forks from map until unmap and keeps the descriptor number only to name
 * the file in sync reports, so it does not keep the File open. Hints go through whole_pages first,
 * because madvise and mincore take only page-aligned addresses.
 */
#include "mapping.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fault_point.hpp"
#include "forks.hpp"

#ifndef MADV_POPULATE_READ
// Defined here for system headers that lack the name. A kernel that does not know the advice
// refuses it, and advise_memory returns that error.
#define MADV_POPULATE_READ 22
#endif

namespace vantrel::os {

using detail::injected_fault;

// `offset` must be a multiple of the page size, or mmap refuses it. An empty range fails with
// EINVAL.
Result<Mapping> Mapping::map(const File& file, std::uint64_t offset, std::size_t length, bool writable) {
  if (int e = injected_fault(Syscall::Mmap)) return fail(os_error(e));
  if (length == 0) return fail(os_error(EINVAL));
  const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* address = ::mmap(nullptr, length, protection, MAP_SHARED, file.descriptor(), static_cast<off_t>(offset));
  if (address == MAP_FAILED) return fail(os_error(errno));
  track_mapping(address, length);
  Mapping mapping;
  mapping.data_ = static_cast<std::byte*>(address);
  mapping.size_ = length;
  mapping.offset_ = offset;
  mapping.writable_ = writable;
  mapping.descriptor_ = file.descriptor();
  return mapping;
}

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      offset_(std::exchange(other.offset_, 0)),
      writable_(std::exchange(other.writable_, false)),
      descriptor_(std::exchange(other.descriptor_, -1)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    offset_ = std::exchange(other.offset_, 0);
    writable_ = std::exchange(other.writable_, false);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

Mapping::~Mapping() { unmap(); }

void Mapping::unmap() noexcept {
  if (data_ != nullptr) {
    // Untracked first: once unmapped, the addresses may be mapped again.
    untrack_mapping(data_);
    ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
}

Status Mapping::sync() const {
  detail::note_before_sync();
  if (int e = injected_fault(Syscall::Msync)) return fail(os_error(e));
  // An empty mapping has nothing to flush and succeeds, though the call has already been counted
  // and announced to the observer.
  if (data_ == nullptr) return {};
  if (::msync(data_, size_, MS_SYNC) != 0) return fail(os_error(errno));
  detail::note_range_synced(descriptor_, offset_, size_);
  return {};
}

namespace {

int advice_flag(Advice advice) noexcept {
  switch (advice) {
    case Advice::PopulateRead: return MADV_POPULATE_READ;
    case Advice::WillNeed: return MADV_WILLNEED;
    case Advice::HugePage: return MADV_HUGEPAGE;
    case Advice::Random: return MADV_RANDOM;
  }
  return MADV_NORMAL;
}

}  // namespace

Status advise_memory(std::byte* address, std::size_t length, Advice advice) {
  int rc;
  do {
    rc = ::madvise(address, length, advice_flag(advice));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(os_error(errno));
  return {};
}

// The mask works because page sizes are powers of two. With 4096-byte pages, address 0x5010 and
// length 100 give start 0x5000 and length 116. The end is not rounded up; madvise does that
// itself.
PageSpan whole_pages(const std::byte* address, std::size_t length) noexcept {
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t aligned = start & ~(static_cast<std::uintptr_t>(page_size()) - 1);
  return {reinterpret_cast<std::byte*>(aligned), length + (start - aligned)};
}

Status Mapping::advise(Advice advice, std::size_t offset, std::size_t length) const {
  // Compared by subtraction because offset + length could wrap around. In an 8192-byte mapping,
  // offset 4096 allows a length of up to 4096.
  if (offset > size_ || length > size_ - offset) return fail(os_error(EINVAL));
  const PageSpan pages = whole_pages(data_ + offset, length);
  return advise_memory(pages.start, pages.length, advice);
}

void ask_to_read(const std::byte* address, std::size_t length) noexcept {
  // A planned error drops the request without a trace in the recorded ranges, as callers are never
  // told of a failure.
  if (injected_fault(Syscall::ReadAhead) != 0) return;
  detail::note_asked_to_read(address, length);
  const PageSpan pages = whole_pages(address, length);
  (void)::madvise(pages.start, pages.length, MADV_WILLNEED);
}

bool page_in_memory(const std::byte* address) noexcept {
  const PageSpan page = whole_pages(address, 1);
  // mincore fills one byte per page, so one is enough here; only its lowest bit has a defined
  // meaning.
  unsigned char state = 0;
  if (::mincore(page.start, page_size(), &state) != 0) return false;
  return (state & 1) != 0;
}

std::size_t page_size() noexcept {
  static const std::size_t size = [] {
    const long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
  }();
  return size;
}

}  // namespace vantrel::os
