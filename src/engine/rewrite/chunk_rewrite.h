// The rewrite of a stretch of input held in memory into output pieces: the
// one left-to-right selection of occurrences (take an occurrence, skip to its
// end) of every engine but the block engine, which is the reference for it.
// The read window and the mapped replacement cut their input into chunks,
// rewrite each one here, and write its pieces through a StoredOutput.
#pragma once

#include "engine/io/raw_io.h"
#include "engine/io/stored_output.h"
#include "engine/kernel/kernel.h"

#include <cstddef>
#include <cstdint>

// The most output bytes one chunk is given room for: a mapped replacement's
// chunk on workers, 1 MiB and a few patterns' reach.
inline constexpr std::size_t CHUNK_OUTPUT_MOST = (1 << 20) + 4 * MAX_PATTERN;

// Unchanged stretches at least this long become pieces of their own, copied
// by the kernel or written from where they lie rather than gathered with the
// replacements. Chosen by reasoning: a call costs a microsecond or two, about
// what copying 16 KiB costs, and below a quarter of a chunk the stretches are
// the text between matches, which gathers with them.
inline constexpr std::size_t COPY_PIECE_MINIMUM = 64 << 10;

inline constexpr std::size_t NO_TAKE = static_cast<std::size_t>(-1);

// One run of output bytes of a chunk: written from the chunk's bytes, copied
// unchanged from the input, or a hole of the input.
struct Piece {
    enum class Kind : std::uint8_t { literal, copy, hole };
    Kind kind;
    std::size_t from; // literal: offset in the chunk's bytes; copy: input offset
    std::size_t length;
};

// A chunk's pieces: at most one hole before its starts and one after its
// data, copies of at least COPY_PIECE_MINIMUM input bytes each out of at
// most CHUNK_OUTPUT_MOST + MAX_PATTERN, and a literal run between any two.
inline constexpr std::size_t MAX_PIECES = 2 * (CHUNK_OUTPUT_MOST / COPY_PIECE_MINIMUM + 2) + 4;

// What one chunk of input becomes, in input offsets (reach: the search
// bytes' length - 1, the bytes a match holds past its start):
//
//   from          starts_from   data_from                     starts_to
//    | hole:         | zeros:      | data and the              | reach: read,
//    | no start      | starts      | chunk's starts            | the next's
//    v               v             v                           v
//    +---------------+-------------+---------------------------+--------+
//      ^
//      entry: every byte before it is dealt with by the chunks before
//      (rewrite_chunk's argument; from <= entry <= from + reach)
//
//   from         where the chunk before it ended (its to): the first input
//                byte this one accounts for, unless entry lies past it
//   starts_from  its first match start; [from, starts_from) is a hole in
//                which no match starts, written as a hole
//   data_from    before it the input is a hole: the starts there are those
//                of matches that reach the data after it, and the zeros
//                that no match takes stay a hole
//   starts_to    one past its last match start; the search reads reach
//                bytes past it, which are the next chunk's unless a match
//                of this one takes them
//   data_to, to  both starts_to, but in the closing chunk, which holds no
//                start (from = starts_from = starts_to): its data up to
//                data_to, then the hole [data_to, to) that ends the file
struct ChunkPlan {
    std::size_t from = 0;
    std::size_t starts_from = 0;
    std::size_t starts_to = 0;
    std::size_t data_to = 0;
    std::size_t to = 0;
    std::size_t data_from = 0;
};

struct ChunkOutput {
    std::uint8_t* bytes = nullptr; // the chunk output size + FAST_SLACK bytes
    std::size_t used = 0;
    // bytes[literal_start, used) are not yet in a piece: a literal piece is
    // closed only when another kind follows, not at every replacement.
    std::size_t literal_start = 0;
    Piece pieces[MAX_PIECES];
    std::size_t piece_count = 0;
    std::int64_t count = 0;           // replacements
    std::size_t from = 0;             // the input offset its output starts at
    std::size_t exit = 0;             // every input byte before it is dealt with
    std::size_t first_take = NO_TAKE; // the first replaced occurrence
};

// What every chunk of one input is rewritten with. Input offsets are those
// of data[0] on: the whole input for a mapping, the bytes held for a window.
struct RewriteContext {
    FastPattern fast;
    const FastKernel* kernel = nullptr;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t length = 0;             // of the search bytes
    std::size_t replacement_length = 0; // of the replacement
    // Padded, so that the replacement is copied as a small piece.
    std::uint8_t replacement[MAX_PATTERN + FAST_SLACK] = {};
    bool copy_pieces = false; // long unchanged stretches become copies
};

// Readies c for the search bytes of tables and their replacement.
void start_rewrite(RewriteContext& c, const SearchTables& tables, const std::uint8_t* replacement,
                   std::size_t replacement_length);

// The match starts a chunk may hold so that its output fits output_room
// bytes: its input bytes (its starts and a pattern's reach) less those of
// each occurrence replaced, plus a replacement for each. A replacement no
// longer than the search bytes never makes it longer than its input; a
// longer one makes it at most replacement / pattern length times as long.
std::size_t chunk_starts_most(const RewriteContext& c, std::size_t output_room);

// The output of plan when every input byte before entry has been dealt with
// by an earlier chunk: occurrences taken from left to right, each one that
// overlaps the last one taken left out. Reads c.data: from a mapping, to be
// run under the bus guard.
void rewrite_chunk(const RewriteContext& c, const ChunkPlan& plan, std::size_t entry,
                   ChunkOutput& out);

// The same after the pieces out holds already, which stay (count, from, exit
// and first_take are this plan's): several plans gathered into one output,
// as long as it has room.
void append_rewrite(const RewriteContext& c, const ChunkPlan& plan, std::size_t entry,
                    ChunkOutput& out);
// Empties out for the next chunk.
void clear_chunk_output(ChunkOutput& out);

// Where the selection from entry (past the chunk's first replaced
// occurrence) meets the chunk's own selection, which started at its first
// start: the first occurrence that both take, and how many the chunk's own
// took before it.
//
// Why the two agree from there on: the selection walks the occurrences in
// order of their starts and its only state is the next free offset (an
// occurrence is taken when it starts at or past it, and then the free offset
// is its end). Two selections that take the same occurrence both have its end
// as their free offset, so they decide every later occurrence alike, whatever
// each took before. They may never meet inside the chunk (each taking the
// ones the other leaves out, in a run of a repeated byte): then the writer
// redoes the whole chunk and passes its exit to the next one, whose edge is
// settled the same way. Reads the mapping.
bool find_meeting(const RewriteContext& c, const ChunkPlan& plan, const ChunkOutput& own,
                  std::size_t entry, std::size_t* meeting, std::int64_t* own_before);

// Writes the chunk's output but its first skip bytes.
bool write_chunk(StoredOutput& output, const ChunkOutput& out, std::size_t skip);
