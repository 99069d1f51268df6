// The invalidation monitor's byte format: every message type, the gather reply's layout,
// long and negative strings, input cut anywhere, output buffering and failed writes. Starting
// and stopping monitors (threads) is in esiMonitor_concurrency_test.cpp.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "esiMonitorWire.h"
#include "esi_test_callbacks.h"

namespace
{

// What the messages did, and the values they read.
struct Recorded {
    int resets = 0;
    int invalidateAlls = 0;
    // One entry per message that names a group, in order of arrival. An empty id is recorded as
    // well.
    std::vector<std::string> groups;
};
// Global, because the actions are plain functions and cannot carry a context.
Recorded recorded;
std::vector<std::string> cachedIds;

// The process id has four different bytes, so a wrong byte order shows. Counters other than hits
// return 2^32 plus their tag: tag 8 gives 4294967304, of which the low 32 bits are 8.
const EsiMonitorActions testActions = {
        []() -> int64_t { return 0x01020304; },
        [] { ++recorded.resets; },
        [] { ++recorded.invalidateAlls; },
        [](const char *id) { recorded.groups.emplace_back(id); },
        [](int tag) -> long long { return tag == ESI_TAG_HITS ? 5 : 0x100000000LL + tag; },
        [](std::vector<std::string> *ids) { *ids = cachedIds; },
};

// Input handed out in pieces; output kept as the pieces written.
struct Pipe {
    std::vector<std::string> in;
    size_t next = 0;
    // One string per write call, so its size tells how often the output was flushed.
    std::vector<std::string> out;
    // With -1 no write fails. A failed write is not stored, so the index stays the same and later
    // writes fail as well.
    int failWritesFrom = -1; // the index of the first write that fails
};

// Hands out one piece per call, pointing into the vector, which must not change while the wire
// uses it. A null with length 0 marks the end.
const char *pipeRead(void *context, int *length)
{
    auto *p = static_cast<Pipe *>(context);
    if (p->next >= p->in.size()) {
        *length = 0;
        return nullptr;
    }
    const std::string &piece = p->in[p->next++];
    *length = static_cast<int>(piece.size());
    return piece.data();
}

// Zero means success, anything else a failed write.
int pipeWrite(void *context, const char *data, int length)
{
    auto *p = static_cast<Pipe *>(context);
    if (p->failWritesFrom >= 0 && static_cast<int>(p->out.size()) >= p->failWritesFrom) {
        return 1;
    }
    p->out.emplace_back(data, static_cast<size_t>(length));
    return 0;
}

std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values) {
        s.push_back(static_cast<char>(v));
    }
    return s;
}

std::string be32(int32_t v)
{
    // Shifted as unsigned, so that negative numbers give their two's complement bytes: -1 becomes
    // FF FF FF FF.
    auto u = static_cast<uint32_t>(v);
    return bytes({static_cast<int>(u >> 24), static_cast<int>((u >> 16) & 0xFF),
                  static_cast<int>((u >> 8) & 0xFF), static_cast<int>(u & 0xFF)});
}

std::string str16(const std::string &s)
{
    // A two-byte big-endian length comes first: "news" becomes 00 04 and four letters.
    return bytes({static_cast<int>((s.size() >> 8) & 0xFF), static_cast<int>(s.size() & 0xFF)}) + s;
}

std::string joined(const std::vector<std::string> &pieces)
{
    std::string s;
    for (const std::string &p : pieces) {
        s += p;
    }
    return s;
}

struct Served {
    int end;
    std::string out;
    size_t writes;
};

// Serves `input` cut into pieces of `pieceSize` bytes (0: one piece).
Served serve(const std::string &input, size_t pieceSize = 0, int failWritesFrom = -1)
{
    Pipe pipe;
    pipe.failWritesFrom = failWritesFrom;
    // Ten bytes in pieces of 3 become 3, 3, 3 and 1.
    const size_t step = pieceSize == 0 ? std::max<size_t>(input.size(), 1) : pieceSize;
    for (size_t at = 0; at < input.size(); at += step) {
        pipe.in.push_back(input.substr(at, step));
    }
    EsiMonitorWire wire;
    esiMonitorWireInit(&wire, pipeRead, pipeWrite, &pipe, &testActions);
    const int end = esiMonitorServe(&wire);
    esiMonitorWireClean(&wire);
    return {end, joined(pipe.out), pipe.out.size()};
}

class EsiMonitorWireTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The record and the ids are globals, so each test starts by emptying them.
        esiTestInit();
        recorded = Recorded{};
        cachedIds.clear();
    }
};

TEST_F(EsiMonitorWireTest, EveryMessageTypeActsAndRepliesAsItsRowSays)
{
    struct Case {
        const char *name;
        std::string input;
        std::string reply;
        int resets;
        int invalidateAlls;
        std::vector<std::string> groups;
        int end;
    };
    // Input that simply runs out ends as STOPPED. Rows with a bad type are mostly followed by a 4,
    // which must not be carried out: invalidateAlls stays 0. A gather with an empty mask still
    // replies with its header 2 and the closing 6.
    const Case cases[] = {
            {"pid", be32(1), be32(0x01020304), 0, 0, {}, ESI_MONITOR_END_STOPPED},
            {"gather nothing",
             be32(2) + be32(0),
             be32(2) + be32(6),
             0,
             0,
             {},
             ESI_MONITOR_END_STOPPED},
            {"reset", be32(3), "", 1, 0, {}, ESI_MONITOR_END_STOPPED},
            {"invalidate all", be32(4), "", 0, 1, {}, ESI_MONITOR_END_STOPPED},
            {"invalidate news",
             be32(5) + str16("news"),
             "",
             0,
             0,
             {"news"},
             ESI_MONITOR_END_STOPPED},
            {"empty id", be32(5) + str16(""), "", 0, 0, {""}, ESI_MONITOR_END_STOPPED},
            {"type 0", be32(0) + be32(4), "", 0, 0, {}, ESI_MONITOR_END_INVALID},
            {"type 6", be32(6) + be32(4), "", 0, 0, {}, ESI_MONITOR_END_INVALID},
            {"type 7", be32(7) + be32(4), "", 0, 0, {}, ESI_MONITOR_END_INVALID},
            {"type -1", be32(-1), "", 0, 0, {}, ESI_MONITOR_END_INVALID},
            {"several",
             be32(5) + str16("a") + be32(3) + be32(5) + str16("b") + be32(1),
             be32(0x01020304),
             1,
             0,
             {"a", "b"},
             ESI_MONITOR_END_STOPPED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per row, as the rows share the record and the log.
        recorded = Recorded{};
        EsiTestLog::instance().take();
        const Served s = serve(c.input);
        EXPECT_EQ(s.end, c.end);
        EXPECT_EQ(s.out, c.reply);
        EXPECT_EQ(recorded.resets, c.resets);
        EXPECT_EQ(recorded.invalidateAlls, c.invalidateAlls);
        EXPECT_EQ(recorded.groups, c.groups);
        const bool invalid = c.end == ESI_MONITOR_END_INVALID;
        EXPECT_EQ(EsiTestLog::instance().count("ESI: esiMonitorRun: invalid message type: "),
                  invalid ? 1 : 0);
    }
}

TEST_F(EsiMonitorWireTest, GatherOfHitsAndEntriesGivesTheExampleBytesWhereverTheInputIsCut)
{
    cachedIds = {"GET_http_/a"};
    const std::string input = bytes({0, 0, 0, 2, 0, 0, 0x10, 0x80});
    // After the header 2 comes tag 7 with the value 5, then tag 12 (0x0C) with the length 11 and
    // the id, closed by a 6. The last 6 closes the whole reply.
    const std::string want = bytes({0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 5, 0, 0, 0, 0x0C, 0, 0x0B}) +
                             "GET_http_/a" + bytes({0, 0, 0, 6, 0, 0, 0, 6});
    // Size 0 sends the input as one piece; the others cut inside an integer, so a value must be
    // put together across reads.
    for (size_t piece : {0, 1, 2, 3, 5, 7}) {
        SCOPED_TRACE(piece);
        const Served s = serve(input, piece);
        EXPECT_EQ(s.out, want);
        EXPECT_EQ(s.writes, 1u); // flushed once, at the end of the reply
    }
}

TEST_F(EsiMonitorWireTest, GatherWritesEachCounterAskedForInTagOrderAsItsLow32Bits)
{
    // Every bit, and some that mean nothing.
    const Served s = serve(be32(2) + be32(0x7FFFFFFF & ~ESI_GATHER_ENTRIES));
    std::string want = be32(2);
    // The mask has 31 bits less the one for entries, yet only these seven counters come back. Bits
    // without a counter add nothing, not even an empty tag.
    for (int tag : {7, 8, 9, 10, 11, 14, 15}) {
        want += be32(tag) + be32(tag == ESI_TAG_HITS ? 5 : tag); // 2^32 + tag: the low bits
    }
    want += be32(6);
    EXPECT_EQ(s.out, want);
}

TEST_F(EsiMonitorWireTest, LongStringsAreReadWholeAndNeverWrittenWithAWrongLength)
{
    // 32767 is the largest length a signed 16-bit field can hold.
    const std::string longest(32767, 'x');
    Served s = serve(be32(5) + str16(longest), 1000);
    ASSERT_EQ(recorded.groups.size(), 1u);
    EXPECT_EQ(recorded.groups[0], longest);

    // An ID the length field cannot carry is left out; its neighbours are written.
    cachedIds = {"a", std::string(32768, 'y'), longest, "b"};
    s = serve(be32(2) + be32(ESI_GATHER_ENTRIES));
    // The id of 32768 bytes leaves no trace, neither its tag 12 nor its closing 6, so a reader of
    // the reply stays in step.
    const std::string want = be32(2) + be32(12) + str16("a") + be32(6) + be32(12) + str16(longest) +
                             be32(6) + be32(12) + str16("b") + be32(6) + be32(6);
    EXPECT_EQ(s.out, want);
    EXPECT_GT(s.writes, 1u); // the 32767-byte entry went past the buffer
}

TEST_F(EsiMonitorWireTest, ANegativeLengthEndsTheMonitorWithoutInvalidating)
{
    // FF FE is -2 as a signed length. Nothing after it can be located any more, so the 4 at the
    // end must not be taken for a message.
    const Served s = serve(be32(5) + bytes({0xFF, 0xFE}) + "xx" + be32(4));
    EXPECT_EQ(s.end, ESI_MONITOR_END_STOPPED);
    EXPECT_TRUE(recorded.groups.empty());
    EXPECT_EQ(recorded.invalidateAlls, 0);
}

TEST_F(EsiMonitorWireTest, InputCutAnywhereActsOnlyOnTheWholeMessages)
{
    cachedIds = {"GET_http_/a"};
    const std::string stream = be32(5) + str16("news") + be32(2) + be32(0x1080) + be32(1);
    // The messages end after 10, 18 and 22 bytes. A cut at 17 therefore invalidates "news" but
    // gets no gather reply, since the mask is one byte short.
    const size_t ends[] = {0, 4 + 2 + 4, 4 + 2 + 4 + 8, stream.size()}; // after each message
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        recorded = Recorded{};
        const Served s = serve(stream.substr(0, cut), 3);
        EXPECT_EQ(s.end, ESI_MONITOR_END_STOPPED);
        EXPECT_EQ(recorded.groups.size(), cut >= ends[1] ? 1u : 0u);
        const bool gathered = cut >= ends[2];
        const bool pid = cut >= ends[3];
        // Each complete request that has a reply causes exactly one write; an incomplete one
        // causes none.
        EXPECT_EQ(s.writes, (gathered ? 1u : 0u) + (pid ? 1u : 0u));
    }
}

TEST_F(EsiMonitorWireTest, AFailedWriteEndsTheMonitor)
{
    // The process id request needs a reply, and index 0 makes that first write fail.
    const Served s = serve(be32(1) + be32(4), 0, /*failWritesFrom=*/0);
    EXPECT_EQ(s.end, ESI_MONITOR_END_WRITE);
    EXPECT_EQ(recorded.invalidateAlls, 0); // the message after it is not read
    EXPECT_EQ(EsiTestLog::instance().count("ESI: esiMonitorFlushOut: failed to write"), 1);
}

TEST_F(EsiMonitorWireTest, AStoppedWireReadsNothingMore)
{
    Pipe pipe;
    pipe.in = {be32(4)};
    EsiMonitorWire wire;
    esiMonitorWireInit(&wire, pipeRead, pipeWrite, &pipe, &testActions);
    // Set before serving starts: the flag is checked ahead of the first read, so the waiting piece
    // is not even fetched.
    wire.stopped.store(1);
    EXPECT_EQ(esiMonitorServe(&wire), ESI_MONITOR_END_STOPPED);
    esiMonitorWireClean(&wire);
    EXPECT_EQ(recorded.invalidateAlls, 0);
    EXPECT_EQ(pipe.next, 0u);
}

TEST_F(EsiMonitorWireTest, ItemsRoundTripAsBigEndianTwosComplement)
{
    Pipe pipe;
    EsiMonitorWire wire;
    esiMonitorWireInit(&wire, pipeRead, pipeWrite, &pipe, &testActions);
    EXPECT_TRUE(esiMonitorWriteInt(&wire, -2));
    EXPECT_TRUE(esiMonitorWriteShort(&wire, -3));
    EXPECT_TRUE(esiMonitorWriteStr(&wire, "ab", 2));
    // The length is refused before any byte is buffered, so the items around it stay intact.
    EXPECT_FALSE(esiMonitorWriteStr(&wire, "", 32768)); // not written, the wire goes on
    EXPECT_TRUE(esiMonitorFlushOut(&wire));
    // The items were collected in the buffer and went out together with the flush.
    ASSERT_EQ(pipe.out.size(), 1u);
    EXPECT_EQ(pipe.out[0], bytes({0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFD, 0, 2, 'a', 'b'}));

    // Feeds the written bytes back in. Nothing has been read yet, so the pipe starts at this first
    // piece.
    pipe.in = pipe.out;
    int32_t i = 0;
    int16_t sh = 0;
    int32_t length = 0;
    EXPECT_TRUE(esiMonitorReadInt(&wire, &i));
    EXPECT_TRUE(esiMonitorReadShort(&wire, &sh));
    EXPECT_TRUE(esiMonitorReadStr(&wire, &length));
    EXPECT_EQ(i, -2);
    EXPECT_EQ(sh, -3);
    // The text is taken by its length, and before the clean-up, because it lives in the wire.
    EXPECT_EQ(std::string(wire.str, static_cast<size_t>(length)), "ab");
    EXPECT_FALSE(esiMonitorReadInt(&wire, &i)); // the input has ended
    EXPECT_EQ(EsiTestLog::instance().count("ESI: esiMonitorReadChar: no input read"), 1);
    esiMonitorWireClean(&wire);
}

} // namespace
