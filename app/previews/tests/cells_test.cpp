/*
 * Checks that an offer's content id depends on its hash alone, and that a set-once cell keeps one
 * value when eight threads race to fill it.
 */
#include "previews/cells.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(OfferCid, IsTheNodesRawBlockCid) {
  std::string h = "0x";
  for (int i = 0; i < 32; ++i) h += "ab";
  const auto cid = preview_offers::offer_cid(h);
  EXPECT_EQ(cid, "bafkreigwblrhgl7qnwltxjea7g53u5xnpyheolcval3kxbhmwezlb7wijm");
  EXPECT_EQ(cid.size(), 59u);
  EXPECT_EQ(preview_offers::offer_cid(h), cid);
}

TEST(SetOnce, FirstSetWinsAcrossThreads) {
  preview_cells::SetOnce<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  // i is copied because the loop changes it while the threads run; winners is atomic because they
  // add to it concurrently.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { winners += cell.set(i) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  ASSERT_NE(cell.get(), nullptr);
  const int first = *cell.get();
  EXPECT_FALSE(cell.set(99));
  EXPECT_EQ(*cell.get(), first);
}
