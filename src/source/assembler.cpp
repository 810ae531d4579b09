/* Frames and events from the messages of one stream: the receiving half of
 * src/sink/frame_layout.h's layout. */
#include "assembler.h"

#include <cmath>
#include <cstring>

#include "byte_order.h"
#include "frame_layout.h"
#include "sample_types.h"
#include "stream.h"

namespace ks::source {

namespace {

namespace off = ks::frame::off;

constexpr size_t kHeader = KS_STREAM_HEADER_BYTES;
constexpr size_t kFragmentHeader = KS_STREAM_FRAGMENT_HEADER_BYTES;
constexpr uint64_t kMaxPayload = 0xFFFFFFFFu;

template <typename T>
T get(const uint8_t *p)
{
    return ks::load<T>(p, false);
}

const char *suffix_of_header(uint16_t kind, uint16_t format_type)
{
    return kind == KS_STREAM_KIND_EOS ? "EOS" : ks::kSampleTypes[format_type].subject_suffix;
}

/* An event placed after the frames the batch holds so far. */
Event event_at(EventKind kind, const Batch &out)
{
    Event ev;
    ev.kind = kind;
    ev.position = out.frames.size();
    return ev;
}

}  // namespace

void Batch::clear()
{
    payload.clear();
    frames.clear();
    subjects.clear();
    events.clear();
    samples = 0;
    eos = false;
}

Assembler::Assembler(std::optional<std::string> stream)
{
    if (stream)
        prefix_ = "iq." + *stream + ".";
}

std::optional<uint64_t> Assembler::pending_seq() const
{
    if (!pending_)
        return std::nullopt;
    return pending_->first.seq;
}

bool Assembler::decode(const uint8_t *data, size_t size, Header &h)
{
    if (size < kHeader)
        return false;
    if (std::memcmp(data + off::kMagic, "KSSTREAM", 8) != 0 || std::memcmp(data + off::kByteOrder, "EEEI", 4) != 0)
        return false;
    if (get<uint16_t>(data + off::kVersion) != KS_STREAM_VERSION)
        return false;
    h.fs = get<double>(data + off::kFs);
    h.fc = get<double>(data + off::kFc);
    /* A sink refuses them; JSON metadata could not hold them. */
    if (!std::isfinite(h.fs) || !std::isfinite(h.fc))
        return false;
    h.kind = get<uint16_t>(data + off::kKind);
    h.payload_bytes = get<uint32_t>(data + off::kPayloadBytes);
    h.seq = get<uint64_t>(data + off::kSeq);
    h.timestamp_ns = get<int64_t>(data + off::kTimestamp);
    h.fragment = (get<uint16_t>(data + off::kFlags) & KS_STREAM_FLAG_FRAGMENT) != 0;
    const uint64_t num_samples = get<uint64_t>(data + off::kNumSamples);
    h.format_type = 0;
    h.frag_index = h.frag_count = 0;
    h.total_bytes = h.byte_offset = 0;
    if (h.kind == KS_STREAM_KIND_EOS)
        return !h.fragment && h.payload_bytes == 0 && num_samples == 0 && size == kHeader;
    if (h.kind != KS_STREAM_KIND_DATA)
        return false;
    const int type = ks::stream_type_by_code(get<uint16_t>(data + off::kFormat));
    if (type < 0)
        return false;
    h.format_type = static_cast<uint16_t>(type);
    const uint64_t bps = ks::kSampleTypes[type].stride();
    const size_t head = h.fragment ? kFragmentHeader : kHeader;
    if (size < head || size - head != h.payload_bytes)
        return false;
    if (h.payload_bytes % bps != 0 || num_samples != h.payload_bytes / bps)
        return false;
    if (!h.fragment)
        return h.payload_bytes != 0;
    h.frag_index = get<uint32_t>(data + off::kFragIndex);
    h.frag_count = get<uint32_t>(data + off::kFragCount);
    h.total_bytes = get<uint64_t>(data + off::kTotalBytes);
    h.byte_offset = get<uint64_t>(data + off::kByteOffset);
    if (h.frag_count == 0 || h.frag_index >= h.frag_count)
        return false;
    if (h.total_bytes > kMaxPayload || h.total_bytes % bps != 0)
        return false;
    return h.byte_offset % bps == 0 && h.byte_offset <= h.total_bytes &&
           h.payload_bytes <= h.total_bytes - h.byte_offset;
}

Assembler::Suffix Assembler::suffix_of(const char *subject, std::string &suffix) const
{
    if (subject == nullptr)
        return Suffix::None;
    if (!prefix_) {
        const char *dot = std::strrchr(subject, '.');
        suffix.assign(dot != nullptr ? dot + 1 : subject);
        return Suffix::Given;
    }
    if (std::strncmp(subject, prefix_->c_str(), prefix_->size()) != 0)
        return Suffix::Foreign;
    const char *rest = subject + prefix_->size();
    if (std::strchr(rest, '.') != nullptr)
        return Suffix::Foreign;
    suffix.assign(rest);
    return Suffix::Given;
}

Fed Assembler::feed(const char *subject, const uint8_t *data, size_t size, Batch &out)
{
    const size_t events_before = out.events.size();
    ++stats_.messages;
    std::string suffix;
    const Suffix given = suffix_of(subject, suffix);
    if (given == Suffix::Foreign) {
        ++stats_.foreign;
        return {events_before, pending_.has_value()};
    }
    Header h;
    if (!decode(data, size, h)) {
        malformed(MalformedKind::BadHeader, subject, data, size, out);
    } else if (given == Suffix::Given && suffix != suffix_of_header(h.kind, h.format_type)) {
        malformed(MalformedKind::SuffixMismatch, subject, data, size, out, suffix);
    } else if (h.fragment) {
        feed_fragment(h, subject, data, size, out);
    } else {
        feed_whole(h, subject, data, out);
    }
    return {events_before, pending_.has_value()};
}

void Assembler::finish(Batch &out)
{
    drop_pending(DropReason::StreamEnded, out);
}

void Assembler::note_seq(uint64_t seq, Batch &out)
{
    std::optional<WideSeq> before = resume_seq_;
    if (stats_.last_seq)
        before = *stats_.last_seq;
    if (!stats_.last_seq)
        stats_.first_seq = seq;
    if (before) {
        const WideSeq now = seq;
        if (now > *before + 1) {
            Event ev = event_at(EventKind::Gap, out);
            ev.a = static_cast<uint64_t>(*before + 1);
            ev.b = seq;
            ++stats_.gaps;
            stats_.missing_frames += static_cast<WideCount>(now - (*before + 1));
            out.events.push_back(std::move(ev));
        } else if (now <= *before) {
            Event ev = event_at(EventKind::Restart, out);
            ev.a = static_cast<uint64_t>(*before);
            ev.b = seq;
            ++stats_.restarts;
            out.events.push_back(std::move(ev));
        }
    }
    stats_.last_seq = seq;
    stats_.ended = false;
}

void Assembler::malformed(MalformedKind kind, const char *subject, const uint8_t *data, size_t size, Batch &out,
                          std::string text)
{
    ++stats_.malformed;
    Event ev = event_at(EventKind::Malformed, out);
    ev.a = size;
    ev.reason = static_cast<int>(kind);
    ev.has_subject = subject != nullptr;
    if (subject != nullptr)
        ev.subject.assign(subject);
    ev.text = std::move(text);
    ev.data.assign(data, data + size);
    out.events.push_back(std::move(ev));
}

void Assembler::drop(const Pending &p, DropReason reason, Batch &out)
{
    ++stats_.dropped_frames;
    Event ev = event_at(EventKind::Dropped, out);
    ev.a = p.first.seq;
    ev.b = p.received;
    ev.c = p.first.total_bytes;
    ev.reason = static_cast<int>(reason);
    out.events.push_back(std::move(ev));
}

void Assembler::drop_pending(DropReason reason, Batch &out)
{
    if (!pending_)
        return;
    Pending p = std::move(*pending_);
    pending_.reset();
    drop(p, reason, out);
}

void Assembler::emit(const Header &h, const char *subject, uint32_t fragments, Batch &out)
{
    FrameRecord r{};
    r.seq = h.seq;
    r.timestamp_ns = h.timestamp_ns;
    r.fs = h.fs;
    r.fc = h.fc;
    r.fragments = fragments;
    r.format = h.format_type;
    r.subject = kNoSubject;
    if (subject != nullptr) {
        /* Frames of one batch mostly share their subject: kept once. */
        if (out.subjects.empty() || out.subjects.back() != subject)
            out.subjects.emplace_back(subject);
        r.subject = static_cast<uint16_t>(out.subjects.size() - 1);
    }
    out.frames.push_back(r);
}

void Assembler::feed_whole(const Header &h, const char *subject, const uint8_t *data, Batch &out)
{
    drop_pending(DropReason::LaterFrame, out);
    note_seq(h.seq, out);
    if (h.kind == KS_STREAM_KIND_EOS) {
        ++stats_.eos;
        stats_.ended = true;
        Event ev = event_at(EventKind::EndOfStream, out);
        ev.a = h.seq;
        ev.b = static_cast<uint64_t>(h.timestamp_ns);
        out.events.push_back(std::move(ev));
        out.eos = true;
        return;
    }
    emit(h, subject, 1, out);
    FrameRecord &r = out.frames.back();
    r.offset = out.payload.size();
    r.bytes = h.payload_bytes;
    out.payload.insert(out.payload.end(), data + kHeader, data + kHeader + h.payload_bytes);
    ++stats_.frames;
    const uint64_t n = h.payload_bytes / ks::kSampleTypes[h.format_type].stride();
    stats_.samples += n;
    out.samples += n;
}

void Assembler::feed_fragment(const Header &h, const char *subject, const uint8_t *data, size_t size, Batch &out)
{
    if (pending_ && pending_->first.seq == h.seq) {
        const Header &a = pending_->first;
        /* What every fragment of a frame repeats; a fragment that does not is
         * not of this frame, and neither may the others be. */
        if (!(a.format_type == h.format_type && a.timestamp_ns == h.timestamp_ns && a.fs == h.fs && a.fc == h.fc &&
              a.frag_count == h.frag_count && a.total_bytes == h.total_bytes)) {
            malformed(MalformedKind::Disagrees, subject, data, size, out);
            drop_pending(DropReason::Inconsistent, out);
            return;
        }
        if (pending_->indexes.count(h.frag_index) != 0 || pending_->pieces.count(h.byte_offset) != 0) {
            malformed(MalformedKind::Duplicate, subject, data, size, out);
            return;
        }
    } else {
        if (!pending_ && stats_.last_seq && *stats_.last_seq == h.seq) {
            malformed(MalformedKind::AlreadyDone, subject, data, size, out);
            return;
        }
        drop_pending(DropReason::LaterFrame, out);
        note_seq(h.seq, out);
        pending_.emplace();
        pending_->first = h;
        pending_->has_subject = subject != nullptr;
        if (subject != nullptr)
            pending_->subject.assign(subject);
    }
    Pending &p = *pending_;
    p.pieces[h.byte_offset].assign(data + kFragmentHeader, data + kFragmentHeader + h.payload_bytes);
    p.indexes.insert(h.frag_index);
    p.received += h.payload_bytes;
    if (p.received < p.first.total_bytes && p.indexes.size() < p.first.frag_count)
        return;
    Pending done = std::move(p);
    pending_.reset();
    /* Handed out only when the pieces tile the frame exactly, with no hole
     * and no overlap, in as many fragments as announced. */
    uint64_t cursor = 0;
    for (const auto &piece : done.pieces) {
        if (piece.first != cursor) {
            drop(done, DropReason::NotCovered, out);
            return;
        }
        cursor += piece.second.size();
    }
    if (cursor != done.first.total_bytes || done.indexes.size() != done.first.frag_count ||
        done.received != done.first.total_bytes) {
        drop(done, DropReason::NotCovered, out);
        return;
    }
    ++stats_.fragmented_frames;
    emit(done.first, done.has_subject ? done.subject.c_str() : nullptr, done.first.frag_count, out);
    FrameRecord &r = out.frames.back();
    r.offset = out.payload.size();
    r.bytes = done.first.total_bytes;
    for (const auto &piece : done.pieces)
        out.payload.insert(out.payload.end(), piece.second.begin(), piece.second.end());
    ++stats_.frames;
    const uint64_t n = done.first.total_bytes / ks::kSampleTypes[done.first.format_type].stride();
    stats_.samples += n;
    out.samples += n;
}

}  // namespace ks::source
