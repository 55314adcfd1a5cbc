// Memory that held a secret is zero before anyone else can have it: buffers wiped in place
// (spare capacity included), blocks of a growing container wiped as they are given back,
// and parsed JSON's storage wiped when freed.
#include <gtest/gtest.h>
#include <boost/json/parser.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/wiping_resource.hpp"
#include "secret/allocator.hpp"
#include "secret/wipe.hpp"

namespace kartozweb::secret {
namespace {

// Every byte of [data, data + size): storage the buffer still owns, read as raw bytes.
bool AllZero(const void* data, std::size_t size) {
  const auto* p = static_cast<const volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(Wipe, OverwritesContentAndSpareCapacityAndKeepsTheSize) {
  Bytes bytes(64, 0xA5);
  bytes.resize(13);  // the other 51 bytes stay in the block
  const std::uint8_t* block = bytes.data();
  const std::size_t capacity = bytes.capacity();
  Wipe(bytes);
  EXPECT_EQ(bytes.size(), 13u);
  EXPECT_EQ(bytes.data(), block);
  EXPECT_TRUE(AllZero(block, capacity));

  std::string text(100, 'p');
  text.resize(20);
  const char* chars = text.data();
  const std::size_t text_capacity = text.capacity();
  Wipe(text);
  EXPECT_EQ(text, std::string(20, '\0'));
  EXPECT_EQ(text.data(), chars);
  EXPECT_TRUE(AllZero(chars, text_capacity));

  std::string short_text = "1234";  // in the string object itself
  Wipe(short_text);
  EXPECT_EQ(short_text, std::string(4, '\0'));
}

// Gives back what it got and checks, on the way, that the block is zero.
struct Returned {
  int blocks = 0;
  int dirty = 0;
};

template <class T>
struct CheckingAllocator {
  using value_type = T;
  Returned* returned;
  explicit CheckingAllocator(Returned* r) : returned(r) {}
  template <class U>
  CheckingAllocator(const CheckingAllocator<U>& other) : returned(other.returned) {}  // NOLINT
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    ++returned->blocks;
    if (!AllZero(p, n * sizeof(T))) ++returned->dirty;
    std::allocator<T>().deallocate(p, n);
  }
  bool operator==(const CheckingAllocator& other) const { return returned == other.returned; }
};

TEST(WipingAllocator, EveryBlockIsZeroWhenGivenBack) {
  Returned returned;
  {
    using Alloc = WipingAllocator<std::uint8_t, CheckingAllocator<std::uint8_t>>;
    const Alloc alloc(CheckingAllocator<std::uint8_t>{&returned});
    std::vector<std::uint8_t, Alloc> buffer(alloc);
    for (int i = 0; i < 1000; ++i) buffer.push_back(0x31);  // grows, leaving blocks behind
  }
  EXPECT_GT(returned.blocks, 5);
  EXPECT_EQ(returned.dirty, 0);
}

// An upstream resource that checks each block it gets back.
class CheckingResource final : public boost::json::memory_resource {
 public:
  Returned returned;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    return ::operator new(bytes, std::align_val_t(alignment));
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    ++returned.blocks;
    if (!AllZero(p, bytes)) ++returned.dirty;
    ::operator delete(p, std::align_val_t(alignment));
  }
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

TEST(WipingResource, ParsedStringsAndTheParsersScratchAreZeroWhenFreed) {
  CheckingResource upstream;
  {
    json::WipingResource wiping(&upstream);
    // Long strings, so that they are stored out of line, and deep enough that the parser
    // grows its stack.
    std::string text = R"({"id":1,"action":1,"arguments":[)";
    for (int i = 0; i < 200; ++i)
      text += R"(["ACAAgQgxMjM0NTb__w==ACAAgQgxMjM0NTb__w==ACAAgQgxMjM0NTb__w=="],)";
    text += "null]}";
    boost::json::parser parser(boost::json::storage_ptr(&wiping), {});
    parser.reset(boost::json::storage_ptr(&wiping));
    parser.write(text);
    boost::json::value value = parser.release();
    ASSERT_TRUE(value.is_object());
  }
  EXPECT_GT(upstream.returned.blocks, 0);
  EXPECT_EQ(upstream.returned.dirty, 0);
}

TEST(WipingResource, EveryParsedValueIsStoredThatWay) {
  auto parsed = json::ParseFirst(R"({"arguments":["ACAAgQgxMjM0NTb__w=="]})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->value.storage().get(), json::WipingStorage().get());
}

}  // namespace
}  // namespace kartozweb::secret
