#include "forest/paged_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "runtime/app_file.h"
#include "runtime/memory.h"

namespace korv {
namespace {

// A store of its own for each test, in the tree store's configuration
// unless a test says otherwise.
class PagedStoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    free_paged_store(store);
    set_allocation_failure(0);
  }
  PagedStore store{kTreeStoreConfig};
  // Kind 3 of 12-byte records, 341 per page, served by slots 10-13.
  static constexpr KindLayout kRecords{3, 10, 4, 12, 341};

  int32_t* record(int32_t n) { return reinterpret_cast<int32_t*>(store.item_address(kRecords, n)); }
};

TEST_F(PagedStoreTest, FreshItemsReadZeroAndWrittenItemsStay) {
  init_paged_store(store);
  for (int32_t n : {0, 340, 341, 5000}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(record(n)[0], 0);
    EXPECT_EQ(record(n)[2], 0);
  }
  record(340)[2] = 7;
  record(341)[0] = 8;
  // Pages 0 and 4 share slot 10: each access remaps, nothing is lost.
  record(4 * 341)[1] = 9;
  EXPECT_EQ(record(340)[2], 7);
  EXPECT_EQ(record(341)[0], 8);
  EXPECT_EQ(record(4 * 341)[1], 9);
  // Records do not straddle pages: record 341 starts page 1.
  EXPECT_EQ(store.item_address(kRecords, 341), store.page_address(1, 11, 3));
}

TEST_F(PagedStoreTest, KindsOfOnePageNumberAreDistinct) {
  init_paged_store(store);
  const KindLayout other{4, 20, 1, 12, 341};
  record(0)[0] = 1;
  EXPECT_EQ(reinterpret_cast<int32_t*>(store.item_address(other, 0))[0], 0);
}

TEST_F(PagedStoreTest, ChainHoldsEveryTableAndPage) {
  init_paged_store(store);
  EXPECT_EQ(paged_store_chain_length(store), 0);
  record(0);  // table of keys 0-511 and one page
  EXPECT_EQ(paged_store_chain_length(store), 2);
  record(341);  // key 25, same table
  EXPECT_EQ(paged_store_chain_length(store), 3);
  record(0);
  EXPECT_EQ(paged_store_chain_length(store), 3);
  record(24 * 341);  // key 24 x 22 + 3 = 531: a second table
  EXPECT_EQ(paged_store_chain_length(store), 5);
}

// The tree store takes its pages from runs of several pages. A run that
// no longer fits under the allocation ceiling gives way to a single page:
// the store runs out only where one page does not fit, as page by page.
TEST_F(PagedStoreTest, RunThatDoesNotFitGivesWayToOnePage) {
  init_paged_store(store);
  record(0)[0] = 1;  // the table and a run of one page
  set_allocation_ceiling(live_allocated_bytes() + kTreeStoreConfig.page_size + 64);
  record(341)[0] = 2;  // a run of two pages would not fit; one page does
  set_allocation_ceiling(0);
  EXPECT_EQ(record(0)[0], 1);
  EXPECT_EQ(record(341)[0], 2);
  // Pages handed out from a run start zeroed, also where the run's memory
  // held pages of an earlier store.
  for (int32_t p = 2; p < 40; ++p) record(p * 341)[1] = p;
  init_paged_store(store);
  for (int32_t p = 0; p < 40; ++p) EXPECT_EQ(record(p * 341)[1], 0) << p;
}

TEST_F(PagedStoreTest, DirectoryDoublesUntilItCoversTheKeyAndKeepsItsTables) {
  init_paged_store(store);
  EXPECT_EQ(store.directory_size, 512);
  record(5)[1] = 55;
  // Page p of kind 3 has key 22 p + 3, directory entry (22 p + 3) / 512.
  struct Case {
    int32_t page;
    int32_t directory_size;
  } cases[] = {
      {11000, 512},   // entry 472
      {11916, 1024},  // entry 512
      {23831, 1024},  // entry 1023
      {23832, 2048},  // entry 1024
      {95000, 4096},  // entry 4082: 2048 -> 4096 in one growth
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    record(c.page * 341)[0] = c.page;
    EXPECT_EQ(store.directory_size, c.directory_size);
  }
  EXPECT_EQ(record(5)[1], 55);
  for (const Case& c : cases) EXPECT_EQ(record(c.page * 341)[0], c.page);
}

TEST_F(PagedStoreTest, FreeAllReleasesEverythingAndEmptiesTheSlots) {
  init_paged_store(store);
  record(0)[0] = 5;
  record(30000 * 341)[0] = 6;  // grows the directory
  free_paged_store(store);
  EXPECT_EQ(store.chain, nullptr);
  EXPECT_EQ(store.directory, nullptr);
  EXPECT_EQ(store.directory_size, 0);
  for (int32_t s = 0; s < store.config->slot_count; ++s) {
    EXPECT_EQ(store.slot_pages[s], kEmptySlot) << "slot " << s;
    EXPECT_EQ(store.slot_addresses[s], nullptr) << "slot " << s;
  }
  // The reload: a fresh store of D entries whose items read zero.
  init_paged_store(store);
  EXPECT_EQ(store.directory_size, 512);
  EXPECT_EQ(record(0)[0], 0);
  EXPECT_EQ(record(30000 * 341)[0], 0);
}

TEST_F(PagedStoreTest, UseAfterFreeAllStartsAFreshDirectory) {
  init_paged_store(store);
  record(0)[0] = 5;
  free_paged_store(store);
  EXPECT_EQ(record(0)[0], 0);
  EXPECT_EQ(store.directory_size, 512);
}

TEST_F(PagedStoreTest, InitOfALiveStoreReleasesItsBlocks) {
  init_paged_store(store);
  record(0)[0] = 5;
  init_paged_store(store);
  EXPECT_EQ(paged_store_chain_length(store), 0);
  EXPECT_EQ(record(0)[0], 0);
}

TEST_F(PagedStoreTest, NegativeItemsAndForeignKindsReadZeroAndDropWrites) {
  init_paged_store(store);
  record(0)[0] = 3;
  const int64_t blocks = paged_store_chain_length(store);
  for (int32_t n : {-1, -2, -341, -342, -100000, INT32_MIN}) {
    SCOPED_TRACE(n);
    int32_t* r = record(n);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[2], 0);
    r[0] = 99;
    r[2] = 99;
    EXPECT_EQ(record(n)[0], 0);
    EXPECT_EQ(record(n)[2], 0);
  }
  const KindLayout foreign{22, 30, 1, 4, 1024};  // kinds are 0-21
  *reinterpret_cast<int32_t*>(store.item_address(foreign, 0)) = 4;
  EXPECT_EQ(*reinterpret_cast<int32_t*>(store.item_address(foreign, 0)), 0);
  EXPECT_EQ(paged_store_chain_length(store), blocks);
  EXPECT_EQ(store.directory_size, 512);
  EXPECT_EQ(record(0)[0], 3);
}

TEST_F(PagedStoreTest, ByteStreamContinuesOnTheNextPage) {
  init_paged_store(store);
  std::string text;
  for (int i = 0; i < 5000; ++i) text += static_cast<char>('a' + i % 26);
  write_byte_stream(store, 19, 216, 4000, static_cast<int64_t>(text.size()), text.data());
  std::string back(text.size(), '\0');
  read_byte_stream(store, 19, 216, 4000, static_cast<int64_t>(back.size()), back.data());
  EXPECT_EQ(back, text);
  // The first page's bytes before the stream are untouched zeros.
  char head[4] = {1, 1, 1, 1};
  read_byte_stream(store, 19, 216, 3996, 4, head);
  EXPECT_EQ(std::string(head, 4), std::string(4, '\0'));
  // A negative offset reads zeros and writes nothing.
  char neg[3] = {1, 1, 1};
  write_byte_stream(store, 19, 216, -2, 3, "xyz");
  read_byte_stream(store, 19, 216, -2, 3, neg);
  EXPECT_EQ(std::string(neg, 3), std::string(3, '\0'));
}

// A table keeps its entries in one group per kind. Every (page, kind) of
// every configuration keeps its own page, across the table boundaries where
// a kind's pages start a new group, and where the directory has grown.
// Kind k is served by slot k, as a slot remembers only its page number.
TEST(PagedStoreGroups, EveryKindAndPageKeepsItsOwnPage) {
  const PagedStoreConfig* configs[] = {&kTreeStoreConfig, &kSearchStoreConfig, &kProgramVariableStoreConfig,
                                       &kMatcherStoreConfig};
  for (const PagedStoreConfig* c : configs) {
    SCOPED_TRACE(::testing::Message() << "kinds " << c->kinds << " entries " << c->table_entries);
    PagedStore store{*c};
    init_paged_store(store);
    std::vector<int32_t> pages;
    for (int32_t p = 0; p < 3 * c->table_entries / c->kinds + 3; ++p) pages.push_back(p);
    for (int32_t p : {40000, 40001, 40002, 99999}) pages.push_back(p);
    auto id = [&](int32_t p, int16_t k) { return p * 100 + k + 1; };
    for (int32_t p : pages) {
      for (int16_t k = 0; k < c->kinds; ++k) {
        auto* page = reinterpret_cast<int32_t*>(store.page_address(p, k, k));
        EXPECT_EQ(page[0], 0) << "page " << p << " kind " << k << " is fresh";
        page[0] = id(p, k);
        page[c->page_size / 4 - 1] = id(p, k);
      }
    }
    int64_t wrong = 0;
    for (int32_t p : pages) {
      for (int16_t k = 0; k < c->kinds; ++k) {
        const auto* page = reinterpret_cast<const int32_t*>(store.page_address(p, k, k));
        wrong += page[0] != id(p, k) || page[c->page_size / 4 - 1] != id(p, k);
      }
    }
    EXPECT_EQ(wrong, 0);
    // One count per page and one per table, however many groups it has.
    std::set<int64_t> tables;
    for (int32_t p : pages) {
      for (int16_t k = 0; k < c->kinds; ++k) tables.insert((static_cast<int64_t>(p) * c->kinds + k) / c->table_entries);
    }
    EXPECT_EQ(paged_store_chain_length(store),
              static_cast<int64_t>(pages.size()) * c->kinds + static_cast<int64_t>(tables.size()));
    free_paged_store(store);
  }
}

// Each configuration reports its own message when memory runs out, at the
// directory, a table, a page or a directory growth.
struct OutOfMemoryCase {
  const char* name;
  const PagedStoreConfig* config;
  int64_t failing_allocation;  // counted from init_paged_store
  int32_t page;                // page mapped after init
};
void PrintTo(const OutOfMemoryCase& c, std::ostream* os) { *os << c.name; }

class PagedStoreOutOfMemory : public ::testing::TestWithParam<OutOfMemoryCase> {};

// A message table in which message n reads "M<n>\n".
void install_messages() {
  static std::vector<std::string> texts;
  static std::vector<const char*> pointers;
  static std::vector<int32_t> lengths;
  texts.clear();
  for (int n = 0; n < 200; ++n) texts.push_back("M" + std::to_string(n) + "\n");
  pointers.clear();
  lengths.clear();
  for (const std::string& t : texts) {
    pointers.push_back(t.c_str());
    lengths.push_back(static_cast<int32_t>(t.size()));
  }
  tables.message_char_width = 1;
  tables.message_table.count = static_cast<int32_t>(texts.size());
  tables.message_table.texts = pointers.data();
  tables.message_table.lengths = lengths.data();
}

TEST_P(PagedStoreOutOfMemory, ReportsTheStoresMessageAndExitsWithMinusOne) {
  const OutOfMemoryCase& c = GetParam();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string expected = "M" + std::to_string(c.config->out_of_memory_message);
  EXPECT_EXIT(
      {
        install_messages();
        PagedStore store{*c.config};
        set_allocation_failure(c.failing_allocation);
        init_paged_store(store);
        store.page_address(c.page, 0, 0);
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), expected);
}

const OutOfMemoryCase kOutOfMemoryCases[] = {
    {"tree_directory", &kTreeStoreConfig, 1, 0},
    {"tree_table", &kTreeStoreConfig, 2, 0},
    {"tree_page", &kTreeStoreConfig, 3, 0},
    {"tree_growth", &kTreeStoreConfig, 2, 100000},
    {"search_page", &kSearchStoreConfig, 3, 0},
    {"program_variable_page", &kProgramVariableStoreConfig, 3, 0},
    {"matcher_directory", &kMatcherStoreConfig, 1, 0},
    // A table, then its kind's group of entries, then the page.
    {"tree_page_after_its_group", &kTreeStoreConfig, 4, 0},
    {"matcher_group", &kMatcherStoreConfig, 3, 0},
    {"matcher_page_after_its_group", &kMatcherStoreConfig, 4, 0},
    {"program_variable_group_after_growth", &kProgramVariableStoreConfig, 4, 100000},
};
INSTANTIATE_TEST_SUITE_P(Configurations, PagedStoreOutOfMemory, ::testing::ValuesIn(kOutOfMemoryCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korv
