/*
 * Checks that the typed memory view's iterators are contiguous iterators, that the non-const one
 * converts to the const one but not the other way, and that they work with standard sort, search
 * and reverse iteration. The view tests cover byte size, element access through a const view,
 * sub-range clipping, element-wise comparison, conversion to a const-element view, Fill and
 * SetToNothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <numeric>

#include "KovCore/Headers/StridedTypedMemoryView.h"

using namespace Kovan;

static_assert(std::contiguous_iterator<TTypedMemoryViewIterator<int, false>>);
static_assert(std::contiguous_iterator<TTypedMemoryViewIterator<int, true>>);
// The second template argument true marks the const iterator: conversion goes only from false to
// true, as begin() assigned to a true iterator shows below.
static_assert(std::is_convertible_v<TTypedMemoryViewIterator<int, false>, TTypedMemoryViewIterator<int, true>>);
static_assert(!std::is_convertible_v<TTypedMemoryViewIterator<int, true>, TTypedMemoryViewIterator<int, false>>);

TEST(StridedTypedMemoryViewTest, IteratorWorksWithStandardAlgorithms)
{
  int data[] = {5, 3, 9, 1, 7};
  TTypedMemoryView<int> view(data, 5);
  std::sort(view.begin(), view.end());
  EXPECT_EQ(std::vector<int>(view.begin(), view.end()), (std::vector<int>{1, 3, 5, 7, 9}));
  EXPECT_EQ(*std::lower_bound(view.begin(), view.end(), 6), 7);
  TTypedMemoryViewIterator<int, true> c = view.begin() + 2;
  EXPECT_EQ(c - view.begin(), 2);
  EXPECT_TRUE(view.begin() < c && c <= view.end() && view.end() > c && c >= c);
  EXPECT_EQ(std::vector<int>(view.rbegin(), view.rend()), (std::vector<int>{9, 7, 5, 3, 1}));
}

TEST(StridedTypedMemoryViewTest, ViewVocabulary)
{
  int data[] = {1, 2, 3, 4};
  const TTypedMemoryView<int> view(data, 4);
  EXPECT_TRUE(static_cast<bool>(view));
  EXPECT_EQ(view.SizeInBytes(), 16u);
  EXPECT_EQ(view.AsRawMemoryView().size(), 16u);
  // Constness of the view does not reach the elements, so a const view of int still writes into
  // data.
  view[0] = 10;  // a const view still writes through
  EXPECT_EQ(data[0], 10);
  EXPECT_EQ(view.front(), 10);
  EXPECT_EQ(view.back(), 4);
  EXPECT_TRUE(view.Contains(3));
  EXPECT_EQ(view.find(42), view.end());

  // Sub-ranges are clipped to the view; an empty one may fall back to the whole.
  EXPECT_EQ(view.SubRange(1, 2).size(), 2u);
  EXPECT_EQ(view.SubRange(3, 10).size(), 1u);
  // A start past the end clips to an empty range whose Data sits at the end, data + 4.
  EXPECT_EQ(view.SubRange(9, 1).size(), 0u);
  EXPECT_EQ(view.SubRange(9, 1).Data(), data + 4);
  // SubRange_SelfIfEmpty gives the whole 4-element view when the clipped range would be empty.
  EXPECT_EQ(view.SubRange_SelfIfEmpty(4, 1).size(), 4u);

  int same[] = {10, 2, 3, 4};
  int bigger[] = {10, 2, 4};
  EXPECT_TRUE(view == TTypedMemoryView<int>(same, 4));
  EXPECT_TRUE(view != TTypedMemoryView<int>(same, 3));
  // Comparison goes element by element: 3 < 4 at index 2 makes the longer view the smaller one.
  EXPECT_TRUE(view < TTypedMemoryView<int>(bigger, 3));

  TTypedMemoryView<const int> readOnly = view;
  EXPECT_EQ(readOnly.size(), 4u);
  TTypedMemoryView<int> filled(same, 2);
  filled.Fill(0);
  EXPECT_EQ(same[1], 0);
  EXPECT_EQ(same[2], 3);
  // SetToNothing leaves a view that tests false and is empty, while the array it covered keeps its
  // values.
  filled.SetToNothing();
  EXPECT_FALSE(static_cast<bool>(filled));
  EXPECT_TRUE(filled.empty());
}
