// transaction_life_model_approval_searches.h - a part of the life model's walks, included once, in order, by
// transaction_life_model_test.cpp into its one translation unit (no other file may include it).
// The searches and the seeded random walks rooted at the sale's approval, each split into shards
// that run side by side (a test each).
//   - a new search: a fixture on FromTheSalesApproval, its TEST_P and its instantiation over
//     ShardsOfBothLayouts(); the shard count sets how many tests it makes.

#pragma once

namespace {

// Every sequence of up to three moves from the sale's approval, and from the sale confirmed, each
// search split into shards side by side (each shard a test of some 20 s or less on an idle
// machine, short enough under the sanitizers' build on a loaded one).
constexpr int kApprovalShards = 216;
constexpr int kConfirmedSaleShards = 72;

std::vector<LayoutShard> ShardsOfBothLayouts(int shards)
{
    std::vector<LayoutShard> all;
    for (const bool l0502 : {false, true})
        for (int shard = 0; shard < shards; ++shard) all.push_back({l0502, shard});
    return all;
}
std::string LayoutAndShardName(const ::testing::TestParamInfo<LayoutShard>& i)
{
    return LayoutName(i) + "_" + std::to_string(i.param.shard);
}

class FromTheSalesApprovalSearch : public FromTheSalesApproval {};
TEST_P(FromTheSalesApprovalSearch, EverySequenceOfThreeFromTheApproval) { Search(false, 3, GetParam().shard, kApprovalShards); }
INSTANTIATE_TEST_SUITE_P(BothLayouts, FromTheSalesApprovalSearch, ::testing::ValuesIn(ShardsOfBothLayouts(kApprovalShards)),
                         LayoutAndShardName);

class FromTheConfirmedSaleSearch : public FromTheSalesApproval {};
TEST_P(FromTheConfirmedSaleSearch, EverySequenceOfThreeFromTheConfirmedSale)
{
    Search(true, 3, GetParam().shard, kConfirmedSaleShards);
}
INSTANTIATE_TEST_SUITE_P(BothLayouts, FromTheConfirmedSaleSearch,
                         ::testing::ValuesIn(ShardsOfBothLayouts(kConfirmedSaleShards)), LayoutAndShardName);

// Seeded random walks beyond the searched depth, each set played in parts side by side (the same
// walks in all).
constexpr int kWalkParts = 8;
class FromTheSalesApprovalWalks : public FromTheSalesApproval {};
TEST_P(FromTheSalesApprovalWalks, SeededRandomWalksFromTheApproval) { RandomWalks(false, 92, 750, 9, GetParam().shard, kWalkParts); }
TEST_P(FromTheSalesApprovalWalks, MoreSeededRandomWalksFromTheApproval)
{
    RandomWalks(false, 9294, 750, 9, GetParam().shard, kWalkParts);
}
TEST_P(FromTheSalesApprovalWalks, SeededRandomWalksFromTheConfirmedSale)
{
    RandomWalks(true, 94, 800, 9, GetParam().shard, kWalkParts);
}
INSTANTIATE_TEST_SUITE_P(BothLayouts, FromTheSalesApprovalWalks, ::testing::ValuesIn(ShardsOfBothLayouts(kWalkParts)),
                         LayoutAndShardName);

INSTANTIATE_TEST_SUITE_P(BothLayouts, FromTheSalesApproval, kBothLayouts, LayoutName);

}  // namespace
