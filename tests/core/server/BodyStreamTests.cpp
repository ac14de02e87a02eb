/*
 * Exercises BodyStream as a pipe between a producer that writes byte pieces with a readiness
 * callback and a consumer that takes pieces one callback at a time. Buffered writes are merged
 * into one piece. A take with nothing buffered waits for the next write or end. A finish or cancel
 * ends the stream with an empty piece that carries the end marker. The producer's callback is held
 * back once kHighWater bytes are buffered, and cancel runs its handlers once.
 */
#include "core/server/BodyStream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pp {
namespace {

using End = BodyStream::End;

// Takes once and keeps what came.
struct Taken {
    std::vector<BodyStream::Piece> pieces;
    // Each call registers one take, whose callback gets a piece at once if something is buffered,
    // or later when bytes or the end come.
    void takeFrom(BodyStream& stream) {
        stream.take([this](BodyStream::Piece piece) { pieces.push_back(std::move(piece)); });
    }
};

TEST(BodyStream, HandsOverBytesInOrderAndThenTheEnd) {
    BodyStream stream;
    Taken taken;
    int ready = 0;
    stream.write("ab", [&] { ++ready; });
    stream.write("cd", [&] { ++ready; });
    // Below kHighWater the readiness callback runs inside write, so both counts are in before
    // anything is taken.
    EXPECT_EQ(ready, 2);  // little waits: the producer goes on at once
    taken.takeFrom(stream);
    ASSERT_EQ(taken.pieces.size(), 1u);
    EXPECT_EQ(taken.pieces[0].bytes, "abcd");
    EXPECT_EQ(taken.pieces[0].end, End::none);

    taken.takeFrom(stream);  // waits until something comes
    EXPECT_EQ(taken.pieces.size(), 1u);
    stream.write("e", [&] { ++ready; });
    stream.finish();
    taken.takeFrom(stream);
    ASSERT_EQ(taken.pieces.size(), 3u);
    EXPECT_EQ(taken.pieces[1].bytes, "e");
    // The end comes as a piece of its own with no bytes, after the last bytes.
    EXPECT_EQ(taken.pieces[2].bytes, "");
    EXPECT_EQ(taken.pieces[2].end, End::finished);
}

TEST(BodyStream, HoldsTheProducerBackUntilTheBytesAreTaken) {
    BodyStream stream;
    int ready = 0;
    // Exactly kHighWater buffered bytes already hold the callback back.
    stream.write(std::string(BodyStream::kHighWater, 'x'), [&] { ++ready; });
    EXPECT_EQ(ready, 0);
    Taken taken;
    taken.takeFrom(stream);
    EXPECT_EQ(ready, 1);
    ASSERT_EQ(taken.pieces.size(), 1u);
    EXPECT_EQ(taken.pieces[0].bytes.size(), BodyStream::kHighWater);
}

TEST(BodyStream, CancellingStopsBothSidesOnce) {
    BodyStream stream;
    int ready = 0, cancelled = 0;
    stream.onCancel([&] { ++cancelled; });
    stream.write(std::string(BodyStream::kHighWater + 1, 'x'), [&] { ++ready; });
    stream.cancel();
    stream.cancel();
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(ready, 1);  // the held-back producer learns of it
    EXPECT_TRUE(stream.isCancelled());

    Taken taken;
    taken.takeFrom(stream);
    ASSERT_EQ(taken.pieces.size(), 1u);
    EXPECT_EQ(taken.pieces[0].end, End::cancelled);
    EXPECT_TRUE(taken.pieces[0].bytes.empty());

    stream.write("late", [&] { ++ready; });
    EXPECT_EQ(ready, 2);
    int lateHandler = 0;
    stream.onCancel([&] { ++lateHandler; });
    // A handler registered after cancellation runs at once.
    EXPECT_EQ(lateHandler, 1);

    // A body that already ended is not cancelled any more.
    BodyStream finished;
    finished.finish();
    finished.cancel();
    EXPECT_FALSE(finished.isCancelled());
}

}  // namespace
}  // namespace pp
