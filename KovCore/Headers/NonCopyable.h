// Meta::NonCopyable: an empty base for classes whose objects own something that
// must not be duplicated (a lock, a file, a thread). Derive privately or publicly.
#pragma once

namespace Kovan::Meta
{
  class NonCopyable
  {
  protected:
    constexpr NonCopyable() noexcept = default;
    ~NonCopyable() = default;

  public:
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;
  };
}
