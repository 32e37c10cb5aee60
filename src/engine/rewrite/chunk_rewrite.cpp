#include "engine/rewrite/chunk_rewrite.h"

#include <algorithm>
#include <cstring>

namespace {

void push_piece(ChunkOutput& out, Piece::Kind kind, std::size_t from, std::size_t length) {
    if (out.piece_count > 0) {
        Piece& last = out.pieces[out.piece_count - 1];
        if (last.kind == kind && (kind == Piece::Kind::hole || last.from + last.length == from)) {
            last.length += length;
            return;
        }
    }
    out.pieces[out.piece_count++] = {kind, from, length};
}

// Ends the open run of literal bytes with a piece.
void close_literal(ChunkOutput& out) {
    if (out.used > out.literal_start) {
        push_piece(out, Piece::Kind::literal, out.literal_start, out.used - out.literal_start);
        out.literal_start = out.used;
    }
}

// A copy or a hole, after the literal bytes before it.
void add_piece(ChunkOutput& out, Piece::Kind kind, std::size_t from, std::size_t length) {
    if (length == 0)
        return;
    close_literal(out);
    push_piece(out, kind, from, length);
}

// Appends size bytes to the chunk's bytes; unless exact, the MEDIUM_PIECE
// bytes after them must be readable, and short pieces are copied as whole
// fixed-size blocks (dense matches cut the output into many short pieces).
void put_literal(ChunkOutput& out, const std::uint8_t* bytes, std::size_t size, bool exact) {
    std::uint8_t* const to = out.bytes + out.used;
    if (exact || size > LONG_PIECE)
        std::memcpy(to, bytes, size);
    else
        copy_in_blocks(to, bytes, size);
    out.used += size;
}

void put_unchanged(const RewriteContext& c, ChunkOutput& out, std::size_t from, std::size_t to) {
    const std::size_t size = to - from;
    if (c.copy_pieces && size >= COPY_PIECE_MINIMUM)
        add_piece(out, Piece::Kind::copy, from, size);
    else if (size > 0)
        put_literal(out, c.data + from, size, from + size + MEDIUM_PIECE > c.size);
}

// The input bytes [from, to) of plan, unchanged: a hole's before its data.
void put_input(const RewriteContext& c, const ChunkPlan& plan, ChunkOutput& out, std::size_t from,
               std::size_t to) {
    if (from < plan.data_from) {
        const std::size_t hole_to = std::min(to, plan.data_from);
        add_piece(out, Piece::Kind::hole, from, hole_to - from);
        from = hole_to;
    }
    if (from < to)
        put_unchanged(c, out, from, to);
}

// Calls take(start) for each occurrence that starts in [from,
// plan.starts_to), in order, from the chunk's own starts; a false from take
// ends the walk there. Returns false when take ended it. Reads the mapping.
// Inlined, so that what take changes stays in registers (see rewrite_chunk).
template <typename Take>
[[gnu::always_inline]] inline bool for_each_start(const RewriteContext& c, const ChunkPlan& plan,
                                                  std::size_t from, Take take) {
    const std::uint8_t* const base = c.data + plan.starts_from;
    const std::size_t length = plan.starts_to - plan.starts_from + c.length - 1;
    std::size_t resume = from - plan.starts_from;
    std::uint32_t starts[FIND_BATCH];
    while (resume + c.length <= length) {
        const std::size_t found =
            c.kernel->find(c.fast, base, length, resume, starts, FIND_BATCH, &resume);
        for (std::size_t i = 0; i < found; ++i) {
            if (!take(plan.starts_from + starts[i]))
                return false;
        }
    }
    return true;
}

} // namespace

void start_rewrite(RewriteContext& c, const SearchTables& tables, const std::uint8_t* replacement,
                   std::size_t replacement_length) {
    build_fast_pattern(c.fast, tables);
    c.kernel = &fast_kernel();
    c.length = static_cast<std::size_t>(tables.pattern_length);
    c.replacement_length = replacement_length;
    std::memcpy(c.replacement, replacement, replacement_length);
}

std::size_t chunk_starts_most(const RewriteContext& c, std::size_t output_room) {
    const std::size_t room = output_room - c.replacement_length;
    const std::size_t most = room * c.length / std::max(c.length, c.replacement_length);
    return most > c.length ? most - c.length : 1;
}

void clear_chunk_output(ChunkOutput& out) {
    out.used = 0;
    out.literal_start = 0;
    out.piece_count = 0;
}

void rewrite_chunk(const RewriteContext& c, const ChunkPlan& plan, std::size_t entry,
                   ChunkOutput& out) {
    clear_chunk_output(out);
    append_rewrite(c, plan, entry, out);
}

void append_rewrite(const RewriteContext& c, const ChunkPlan& plan, std::size_t entry,
                    ChunkOutput& out) {
    out.count = 0;
    out.first_take = NO_TAKE;
    out.from = std::max(entry, plan.from);
    std::size_t written = out.from;
    if (written < plan.starts_from) {
        add_piece(out, Piece::Kind::hole, written, plan.starts_from - written);
        written = plan.starts_from;
    }
    if (written < plan.starts_to) {
        // The loop runs once per replacement, dense matches millions of
        // times a file: what it changes is held in locals, not in out, which
        // every byte copied into out.bytes might alias, and only the bytes
        // between two replacements of plain data are handled inline.
        const std::uint8_t* const data = c.data;
        const std::size_t size = c.size;
        const std::size_t length = c.length;
        const std::size_t replacement_length = c.replacement_length;
        const std::size_t shortest_piece = c.copy_pieces ? COPY_PIECE_MINIMUM : NO_TAKE;
        const std::size_t data_from = plan.data_from;
        const std::uint8_t* const replacement = c.replacement;
        std::uint8_t* const bytes = out.bytes;
        std::size_t used = out.used;
        std::int64_t count = 0;
        std::size_t first_take = NO_TAKE;
        for_each_start(c, plan, written, [&](std::size_t start) {
            if (start < written)
                return true; // overlaps the occurrence replaced last
            if (first_take == NO_TAKE)
                first_take = start;
            ++count;
            const std::size_t between = start - written;
            if (written < data_from || between >= shortest_piece) {
                out.used = used;
                put_input(c, plan, out, written, start);
                used = out.used;
            } else if (between > LONG_PIECE || start + MEDIUM_PIECE > size) {
                std::memcpy(bytes + used, data + written, between);
                used += between;
            } else {
                copy_in_blocks(bytes + used, data + written, between);
                used += between;
            }
            // The replacement is padded: always copied as a short piece.
            copy_in_blocks(bytes + used, replacement, replacement_length);
            used += replacement_length;
            written = start + length;
            return true;
        });
        out.used = used;
        out.count = count;
        out.first_take = first_take;
    }
    if (written < plan.data_to) {
        put_input(c, plan, out, written, plan.data_to);
        written = plan.data_to;
    }
    if (written < plan.to) {
        add_piece(out, Piece::Kind::hole, written, plan.to - written);
        written = plan.to;
    }
    close_literal(out);
    out.exit = written;
}

bool find_meeting(const RewriteContext& c, const ChunkPlan& plan, const ChunkOutput& own,
                  std::size_t entry, std::size_t* meeting, std::int64_t* own_before) {
    std::size_t own_free = own.first_take;
    std::size_t entry_free = entry;
    std::int64_t before = 0;
    return !for_each_start(c, plan, own.first_take, [&](std::size_t start) {
        const bool own_takes = start >= own_free;
        const bool entry_takes = start >= entry_free;
        if (own_takes && entry_takes) {
            *meeting = start;
            *own_before = before;
            return false;
        }
        if (own_takes) {
            own_free = start + c.length;
            ++before;
        }
        if (entry_takes)
            entry_free = start + c.length;
        return true;
    });
}

bool write_chunk(StoredOutput& output, const ChunkOutput& out, std::size_t skip) {
    for (std::size_t i = 0; i < out.piece_count; ++i) {
        const Piece& piece = out.pieces[i];
        if (skip >= piece.length) {
            skip -= piece.length;
            continue;
        }
        const std::size_t from = piece.from + skip;
        const std::size_t length = piece.length - skip;
        skip = 0;
        bool ok = true;
        switch (piece.kind) {
        case Piece::Kind::literal:
            ok = write_literal(output, out.bytes + from, length);
            break;
        case Piece::Kind::copy:
            ok = copy_unchanged(output, from, length);
            break;
        case Piece::Kind::hole:
            ok = skip_hole(output, length);
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}
