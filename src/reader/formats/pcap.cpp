/* Packet captures of DIFI streams: a classic pcap file (microsecond or
 * nanosecond, either byte order) or a pcapng file, with UDP over IPv4 or
 * IPv6 on Ethernet (VLAN tags too), raw IP, BSD loopback or Linux cooked
 * links. The samples are those of one DIFI stream in the order the packets
 * were captured, decoded from their N-bit components; fs, fc and the start
 * time come from its context packets and first data packet. The stream's
 * later capture segments (at a context change, after lost packets or a
 * jump in its time stamps) and what happened there go into a SigMF
 * metadata document of the capture's own, as a recording's would.
 *
 * The open walks the whole file once to find the streams and index the
 * data packets; reads then go packet by packet through that index. */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include <cJSON.h>

#include "difi_packet.h"
#include "difi_samples.h"
#include "difi_stream.h"
#include "description.h"
#include "formats.h"
#include "iso8601.h"

namespace ks {

namespace {

// The two magics differ in the resolution of the record time stamps, which are not read here, so
// both kinds are walked alike. The byte order in which a magic matches is the order of all the
// headers after it.
constexpr uint32_t kPcapMicro = 0xA1B2C3D4;
constexpr uint32_t kPcapNano = 0xA1B23C4D;
// Reads the same in either byte order, so a section is recognised before its byte order is known.
constexpr uint32_t kPcapngSection = 0x0A0D0D0A;
constexpr uint32_t kPcapngByteOrder = 0x1A2B3C4D;
constexpr uint32_t kPcapngInterface = 0x00000001;
constexpr uint32_t kPcapngEnhanced = 0x00000006;
constexpr uint32_t kPcapngSimple = 0x00000003;
/* A record larger than this is not a frame but a damaged length. */
constexpr uint32_t kMaxRecord = 1u << 24;

// Link type numbers as the capture's headers give them. A new one has to go into link_known as
// well as udp_in_frame, because the walker skips frames whose link link_known turns down.
enum Link : uint32_t {
    kLinkNull = 0,       /* BSD loopback: a 4-byte address family */
    kLinkEthernet = 1,
    kLinkRaw = 101,      /* an IP packet, either version */
    kLinkLinuxSll = 113, /* Linux cooked, 16-byte header */
    kLinkIpv4 = 228,
    kLinkIpv6 = 229,
    kLinkLinuxSll2 = 276 /* Linux cooked v2, 20-byte header */
};

/* Where one UDP datagram's payload lies in the file. */
struct Datagram {
    // Counted from the start of the file, past the UDP header. The payload itself is not kept:
    // open_pcap reads it again from here.
    uint64_t offset;
    uint32_t length;
};

/* A data packet of the stream: its samples start at sample `start`. */
struct Chunk {
    uint64_t offset;  /* of the payload's first byte */
    // Each chunk starts where the one before it ended, the first at 0. The binary search in
    // PcapContainer::read depends on this order.
    uint64_t start;
    uint32_t samples;
    // Bits per component, kept for each packet because a later context may change the sample width
    // in the middle of the stream.
    uint8_t bits;
};

// The bytes are widened before shifting, so a top byte of 0x80 or more does not land in the sign
// bit of an int. The bytes D4 C3 B2 A1 read little-endian give 0xA1B2C3D4.
uint32_t get32(const uint8_t *p, bool big)
{
    return big ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]
               : (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

uint16_t get16be(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

/* The UDP payload in an IP packet of `n` bytes at p: offset and length, or
 * false when it is not one (another protocol, a fragment, cut short). */
bool udp_in_ip(const uint8_t *p, size_t n, size_t *offset, size_t *length)
{
    if (n < 1)
        return false;
    size_t at = 0;
    // The packet's own version nibble decides, whatever the link type said, so raw, IPv4 and IPv6
    // links share this path.
    const int version = p[0] >> 4;
    if (version == 4) {
        if (n < 20)
            return false;
        // The header length is in 4-byte words: 5 means 20 bytes, the least allowed, and larger
        // values mean options to step over.
        const size_t ihl = size_t(p[0] & 0xF) * 4;
        // The mask takes in the more-fragments flag and the 13-bit fragment offset but not the
        // don't-fragment flag, so a packet with 0x4000 here is still accepted.
        const uint16_t fragment = get16be(p + 6);
        /* A fragment (more to come, or not the first) holds no whole datagram. */
        if (ihl < 20 || n < ihl || p[9] != 17 || (fragment & 0x3FFF) != 0)
            return false;
        const size_t total = get16be(p + 2);
        if (total < ihl || total > n)
            return false;
        // Goes on with the length the IP header declares, not the captured one, so that Ethernet
        // padding after a short packet is not counted as part of it.
        n = total;
        at = ihl;
    } else if (version == 6) {
        if (n < 40)
            return false;
        // The IPv6 length field leaves out the fixed 40-byte header but includes any extension
        // headers.
        const size_t total = 40 + size_t(get16be(p + 4));
        if (total > n)
            return false;
        n = total;
        uint8_t next = p[6];
        at = 40;
        /* Hop-by-hop, routing and destination options may come first; a
         * fragment header means a piece of a datagram. */
        while (next == 0 || next == 43 || next == 60) {
            if (n < at + 8)
                return false;
            next = p[at];
            // The length byte counts 8-byte units beyond the first eight: 0 means 8 bytes, 1 means
            // 16. Every step moves at least 8 bytes on and the bound is checked again before the
            // next read, so the loop ends.
            at += 8 + size_t(p[at + 1]) * 8;
        }
        if (next != 17)
            return false;
    } else {
        return false;
    }
    // An extension header may have declared a length past the end of the packet; this catches it
    // before the UDP header is read.
    if (n < at + 8)
        return false;
    // The UDP length includes its own 8-byte header, so 8 is an empty payload and anything less is
    // invalid.
    const size_t udp_length = get16be(p + at + 4);
    if (udp_length < 8 || at + udp_length > n)
        return false;
    *offset = at + 8;
    *length = udp_length - 8;
    return true;
}

/* The UDP payload of a captured frame of link type `link`. */
bool udp_in_frame(const uint8_t *p, size_t n, uint32_t link, bool big, size_t *offset, size_t *length)
{
    size_t at = 0;
    switch (link) {
    case kLinkEthernet: {
        if (n < 14)
            return false;
        uint16_t type = get16be(p + 12);
        at = 14;
        // Each tag puts 4 bytes before the real type: two of tag data, then the next type. Looping
        // handles stacked tags; with one tag the IP packet starts at 18 instead of 14.
        while (type == 0x8100 || type == 0x88A8) {
            if (n < at + 4)
                return false;
            type = get16be(p + at + 2);
            at += 4;
        }
        // Only IPv4 and IPv6 go on; ARP and other frames end here.
        if (type != 0x0800 && type != 0x86DD)
            return false;
        break;
    }
    case kLinkNull:
        if (n < 4)
            return false;
        (void)big;
        // The address family is not consulted, since udp_in_ip tells the versions apart by the
        // first nibble, and the byte order does not matter then.
        at = 4;
        break;
    // The protocol field of the cooked headers is not looked at; a payload that is not IP has to
    // fail the checks in udp_in_ip.
    case kLinkLinuxSll: at = 16; break;
    case kLinkLinuxSll2: at = 20; break;
    case kLinkRaw:
    case kLinkIpv4:
    case kLinkIpv6: break;
    default: return false;
    }
    // Has to come before the subtraction below, which would wrap round for a frame shorter than
    // its link header.
    if (n < at)
        return false;
    size_t inner = 0;
    if (!udp_in_ip(p + at, n - at, &inner, length))
        return false;
    *offset = at + inner;
    return true;
}

bool link_known(uint32_t link)
{
    switch (link) {
    case kLinkNull:
    case kLinkEthernet:
    case kLinkRaw:
    case kLinkLinuxSll:
    case kLinkIpv4:
    case kLinkIpv6:
    case kLinkLinuxSll2: return true;
    default: return false;
    }
}

/* Reads exactly n bytes at the stream's position; false at the end. */
bool read_exact(std::FILE *f, uint8_t *to, size_t n)
{
    // An empty read succeeds without touching the file or the pointer, which may be null for an
    // empty buffer.
    return n == 0 || std::fread(to, 1, n, f) == n;
}

/* Walks every captured frame and notes each UDP datagram in it. */
class Walker {
public:
    // The file is borrowed and must stand at its first byte, as both walks count their offsets
    // from there.
    explicit Walker(std::FILE *f) : f_(f) {}

    // In capture order and of all streams together; open_pcap sorts out which belong to DIFI.
    std::vector<Datagram> datagrams;
    uint64_t frames = 0;
    uint64_t cut_frames = 0;  /* captured shorter than they were */
    bool cut_file = false;    /* the last record runs past the end */
    std::set<uint32_t> links_unknown;

    void classic(bool big)
    {
        uint8_t head[24];
        if (!read_exact(f_, head, sizeof head))
            refuse("the pcap file header is cut short");
        // Only the low 28 bits are the link type; anything set above them would keep the number
        // from matching a known link.
        const uint32_t link = get32(head + 20, big) & 0x0FFFFFFF;
        uint8_t rec[16];
        uint64_t at = sizeof head;
        // A record header cut short ends the walk quietly, and the datagrams found so far are
        // kept.
        while (read_exact(f_, rec, sizeof rec)) {
            const uint32_t caplen = get32(rec + 8, big);
            const uint32_t origlen = get32(rec + 12, big);
            at += sizeof rec;
            // Checked before frame() sizes its buffer by this length, so a damaged length cannot
            // ask for gigabytes.
            if (caplen > kMaxRecord)
                refuse("a pcap record at byte " + std::to_string(at - sizeof rec) + " declares " +
                       std::to_string(caplen) + " bytes: the file is damaged");
            // When it returns true, frame() has left the file just past the captured bytes, where
            // the next record header starts. This loop does no seek of its own and depends on
            // that.
            if (!frame(at, caplen, origlen, link, big))
                return;
            at += caplen;
        }
    }

    void pcapng()
    {
        // Link types of the current section's interfaces in the order they were declared; a packet
        // block names its interface by its index here.
        std::vector<uint32_t> links;
        bool big = false;
        uint64_t at = 0;
        uint8_t head[8];
        while (read_exact(f_, head, sizeof head)) {
            uint32_t type = get32(head, big);
            if (type == kPcapngSection) {
                uint8_t order[4];
                if (!read_exact(f_, order, 4))
                    break;
                // The magic is read as big-endian first; if it does not match, it has to match as
                // little-endian or the section is refused.
                big = get32(order, true) == kPcapngByteOrder;
                if (!big && get32(order, false) != kPcapngByteOrder)
                    refuse("a pcapng section at byte " + std::to_string(at) + " has no byte-order magic");
                // Interface numbers start again at 0 in each section, so the earlier ones must not
                // be found any more.
                links.clear();
                if (std::fseek(f_, -4, SEEK_CUR) != 0)
                    break;
            }
            // Read only now, because a section block's length is in the byte order that its own
            // magic has just settled.
            const uint32_t length = get32(head + 4, big);
            // The least block is 12 bytes: type, length, and the length repeated at the end.
            // Refusing less also makes sure that each round moves forward in the file.
            if (length < 12 || length % 4 != 0 || length > kMaxRecord)
                refuse("a pcapng block at byte " + std::to_string(at) + " declares " + std::to_string(length) +
                       " bytes: the file is damaged");
            const uint64_t body = at + 8;
            const uint64_t next = at + length;
            if (type == kPcapngInterface) {
                uint8_t idb[4];
                if (!read_exact(f_, idb, 4))
                    break;
                links.push_back(big ? get16be(idb) : static_cast<uint32_t>(idb[0] | (idb[1] << 8)));
            } else if (type == kPcapngEnhanced && length >= 32) {
                // The fixed part of the packet block: interface, two words of time stamp, which
                // are skipped, captured length and original length. The frame follows it directly.
                uint8_t epb[20];
                if (!read_exact(f_, epb, sizeof epb))
                    break;
                const uint32_t iface = get32(epb, big);
                const uint32_t caplen = get32(epb + 12, big);
                const uint32_t origlen = get32(epb + 16, big);
                // The 32 bytes are the 8 of the block head, these 20 and the 4 of the closing
                // length. The sum is done in 64 bits so that a huge caplen cannot wrap and pass.
                if (uint64_t(caplen) + 32 > length)
                    refuse("a pcapng packet at byte " + std::to_string(at) + " holds more than its block");
                // An interface that was not declared gets a number link_known refuses, so its
                // frame is counted and skipped rather than guessed at.
                const uint32_t link = iface < links.size() ? links[iface] : UINT32_MAX;
                if (!frame(body + 20, caplen, origlen, link, big))
                    return;
            } else if (type == kPcapngSimple && length >= 16 && !links.empty()) {
                uint8_t spb[4];
                if (!read_exact(f_, spb, sizeof spb))
                    break;
                const uint32_t origlen = get32(spb, big);
                // This block stores no captured length, so it is taken from the room in the block,
                // less 16 bytes of framing. An original length of 61 in an 80-byte block gives 61,
                // leaving out the padding; 1500 in a 144-byte block gives 128.
                const uint32_t caplen = std::min<uint32_t>(origlen, length - 16);
                if (!frame(body + 4, caplen, origlen, links[0], big))
                    return;
            }
            // An absolute seek, so it does not matter how much of the block was read: padding,
            // options, the closing length and blocks of other types are all passed over.
            if (fseeko(f_, static_cast<off_t>(next), SEEK_SET) != 0)
                break;
            at = next;
        }
    }

private:
    /* One captured frame of caplen bytes at `offset`; false when the file
     * ends inside it. */
    bool frame(uint64_t offset, uint32_t caplen, uint32_t origlen, uint32_t link, bool big)
    {
        ++frames;
        // Such a frame is still tried; udp_in_ip turns it down if the IP length runs past the
        // bytes that were kept.
        if (caplen < origlen)
            ++cut_frames;
        if (!link_known(link)) {
            links_unknown.insert(link);
            // Both walks call with the file already at the frame's first byte, so a relative seek
            // steps over it unread.
            if (std::fseek(f_, static_cast<long>(caplen), SEEK_CUR) == 0)
                return true;
            cut_file = true;
            return false;
        }
        buffer_.resize(caplen);
        if (fseeko(f_, static_cast<off_t>(offset), SEEK_SET) != 0 || !read_exact(f_, buffer_.data(), caplen)) {
            cut_file = true;
            return false;
        }
        size_t inner = 0, length = 0;
        // The position found within the frame is turned into one within the file, which stays
        // valid after the buffer is reused for the next frame.
        if (udp_in_frame(buffer_.data(), caplen, link, big, &inner, &length))
            datagrams.push_back({offset + inner, static_cast<uint32_t>(length)});
        return true;
    }

    std::FILE *f_;
    std::vector<uint8_t> buffer_;
};

std::string hex_id(uint32_t id)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", id);
    return text;
}

// The set gives the ids in ascending order without duplicates, each in hexadecimal and decimal:
// "0x0000000A (10), 0x00000010 (16)".
std::string id_list(const std::set<uint32_t> &ids)
{
    std::string out;
    for (uint32_t id : ids) {
        if (!out.empty())
            out += ", ";
        out += hex_id(id) + " (" + std::to_string(id) + ")";
    }
    return out;
}

/* "1 packet", "2 packets". */
std::string plural(uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Serves the samples of the chosen stream through the index that open_pcap builds. It holds no
// sample data beyond the packet decoded last; each read goes back to the file.
class PcapContainer : public Container {
public:
    // Sorted by start and without gaps, and total is the end of the last one. open_pcap refuses a
    // stream that would leave this empty.
    std::vector<Chunk> chunks;
    uint64_t total = 0;

    int32_t file_type() const override { return IQFILE_FTYPE_PCAP; }

    // Writes each sample as two 32-bit floats and returns how many it delivered. A seek, read or
    // allocation failure gives a short count, not an error, and r.position is left as it was.
    uint64_t read(ks_iqfile &r, uint64_t c, uint8_t *out) override
    {
        uint64_t done = 0;
        while (done < c && r.position + done < total) {
            const uint64_t at = r.position + done;
            // Finds the first chunk that starts after the wanted sample and steps back one. With
            // starts 0, 100 and 200, sample 150 finds 200 and gets 100. The first start is 0, so
            // there is always one to step back to; where starts are equal the last is taken, the
            // only one that can hold samples.
            const auto it = std::upper_bound(chunks.begin(), chunks.end(), at,
                                             [](uint64_t v, const Chunk &k) { return v < k.start; });
            const Chunk &k = *(it - 1);
            // Components are packed without gaps, so the size is rounded up to whole bytes: 3
            // samples of 12 bits take 9 bytes, 1 sample of 5 bits takes 2.
            const uint64_t bytes = (uint64_t(k.samples) * 2 * k.bits + 7) / 8;
            if (!ensure_scratch(r, bytes) || fseeko(r.file.get(), static_cast<off_t>(k.offset), SEEK_SET) != 0 ||
                !read_exact(r.file.get(), r.scratch.get(), bytes))
                break;
            try {
                decoded_.resize(2 * size_t(k.samples));
            } catch (...) {
                break;
            }
            // The whole packet is unpacked even if only part of it is wanted, since samples need
            // not start on a byte boundary.
            difi::unpack_samples(r.scratch.get(), k.samples, k.bits, decoded_.data());
            // For sample 150 in a chunk of 100 that starts at 100, skip is 50 and at most 50
            // samples are taken; the loop then goes on with the next chunk.
            const uint64_t skip = at - k.start;
            const uint64_t take = std::min<uint64_t>(k.samples - skip, c - done);
            std::memcpy(out + 8 * done, decoded_.data() + 2 * skip, static_cast<size_t>(8 * take));
            done += take;
        }
        return done;
    }

    int seek(ks_iqfile &r, uint64_t index) override
    {
        // The position just past the last sample is allowed; reads there deliver nothing.
        if (index > total)
            return KS_ERR_INVALID;
        r.position = index;
        return KS_OK;
    }

    uint64_t count(ks_iqfile &) override { return total; }
    uint64_t readable(ks_iqfile &r) override { return total > r.position ? total - r.position : 0; }
    /* The whole capture was indexed at open: nothing more arrives. */
    uint64_t follow_poll(ks_iqfile &r, uint64_t c, uint8_t *out) override { return read(r, c, out); }
    bool end_marked(const ks_iqfile &) const override { return true; }

private:
    // Kept between reads so that its memory is reused.
    std::vector<float> decoded_;
};

/* The document's pieces, built as the stream is followed. */
struct Description {
    // Both arrays belong to the document once open_pcap has attached them; these are plain
    // pointers for adding to them.
    cJSON *captures;
    cJSON *annotations;
};

void add_number(cJSON *obj, const char *name, double v) { cJSON_AddItemToObject(obj, name, cJSON_CreateNumber(v)); }

// Adds a segment that starts at sample `start`, with the context in force and the time of the data
// packet that opens it. On allocation failure the segment is left out and the open goes on.
void add_capture(const Description &d, uint64_t start, const difi::Context &c, const difi::Header &h)
{
    cJSON *cap = cJSON_CreateObject();
    if (cap == nullptr)
        return;
    // JSON numbers are doubles here, so sample positions are exact up to 2^53.
    add_number(cap, "core:sample_start", static_cast<double>(start));
    add_number(cap, "core:frequency", c.rf_reference_hz);
    // Without a time stamp that converts to UNIX time the segment carries no date at all.
    if (h.tsi != difi::kTsiOther) {
        const std::string stamp = iso8601_utc(difi::unix_seconds(h.tsi, h.seconds), h.picoseconds);
        cJSON_AddItemToObject(cap, "core:datetime", cJSON_CreateString(stamp.c_str()));
    }
    add_number(cap, "difi:bandwidth", c.bandwidth_hz);
    add_number(cap, "difi:gain", c.gain1_db);
    add_number(cap, "difi:reference_level", c.reference_level_dbm);
    add_number(cap, "difi:bits", c.bits);
    if (c.sample_rate != 0.0)
        add_number(cap, "difi:sample_rate", c.sample_rate);
    cJSON_AddItemToArray(d.captures, cap);
}

void annotate(const Description &d, uint64_t start, const std::string &comment)
{
    cJSON *a = cJSON_CreateObject();
    if (a == nullptr)
        return;
    add_number(a, "core:sample_start", static_cast<double>(start));
    // A count of 0 marks a point in the stream, not a stretch of samples: callers pass the running
    // total, the index of the next sample to come.
    add_number(a, "core:sample_count", 0);
    cJSON_AddItemToObject(a, "core:comment", cJSON_CreateString(comment.c_str()));
    cJSON_AddItemToArray(d.annotations, a);
}

struct JsonDeleter {
    // Deleting the root frees everything attached to it.
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};

}  // namespace

bool pcap_sniff(Probe probe)
{
    if (probe.count < 4)
        return false;
    const uint32_t le = get32(probe.bytes, false);
    const uint32_t be = get32(probe.bytes, true);
    if (le == kPcapMicro || le == kPcapNano || be == kPcapMicro || be == kPcapNano)
        return true;
    // The section type is only line-break characters and could begin other files, so the
    // byte-order magic at byte 8 has to match too.
    return le == kPcapngSection && probe.count >= 12 &&
           (get32(probe.bytes + 8, false) == kPcapngByteOrder || get32(probe.bytes + 8, true) == kPcapngByteOrder);
}

// Works in three passes: walk the file for datagrams, read them for the DIFI stream ids and settle
// on one, then feed that stream's packets in order to the tracker, building the chunk index and
// the metadata side by side.
std::unique_ptr<Container> open_pcap(ks_iqfile &r, const std::string &path, Probe probe)
{
    add_file(r, path, IQFILE_ROLE_DATA);
    std::FILE *f = r.file.get();
    std::rewind(f);
    Walker walk(f);
    if (get32(probe.bytes, false) == kPcapngSection)
        walk.pcapng();
    else
        walk.classic(get32(probe.bytes, true) == kPcapMicro || get32(probe.bytes, true) == kPcapNano);

    /* The streams: ids of the datagrams that are well-formed DIFI packets. */
    std::set<uint32_t> streams;
    std::vector<uint8_t> bytes;
    // All ids are collected before any stream is followed, so that a missing or ambiguous choice
    // can be refused with the full list.
    for (const Datagram &d : walk.datagrams) {
        bytes.resize(d.length);
        if (fseeko(f, static_cast<off_t>(d.offset), SEEK_SET) != 0 || !read_exact(f, bytes.data(), d.length))
            continue;
        difi::Header h;
        if (difi::parse_header(bytes.data(), bytes.size(), h) == difi::Fault::none)
            streams.insert(h.stream_id);
    }
    if (streams.empty())
        refuse("the packet capture holds no DIFI packets (" + plural(walk.frames, "frame", "frames") + ", " +
               plural(walk.datagrams.size(), "UDP datagram", "UDP datagrams") + ")");
    if (r.stream_chosen && streams.count(r.stream_id) == 0)
        refuse("the packet capture holds no DIFI stream " + hex_id(r.stream_id) + ": it holds " + id_list(streams));
    if (!r.stream_chosen && streams.size() > 1)
        refuse("the packet capture holds " + std::to_string(streams.size()) + " DIFI streams: " + id_list(streams) +
               "; choose one with stream_id=");
    // Without a choice the set holds exactly one id at this point.
    const uint32_t id = r.stream_chosen ? r.stream_id : *streams.begin();

    auto pcap = std::make_unique<PcapContainer>();
    // Carries its state from packet to packet, so the datagrams have to be fed in capture order.
    difi::StreamTracker tracker(true, id);
    std::unique_ptr<cJSON, JsonDeleter> doc(cJSON_CreateObject());
    cJSON *global = cJSON_CreateObject();
    Description d{cJSON_CreateArray(), cJSON_CreateArray()};
    // Until they are attached below, these three have no owner and are freed by hand; cJSON_Delete
    // accepts null.
    if (!doc || global == nullptr || d.captures == nullptr || d.annotations == nullptr) {
        cJSON_Delete(global);
        cJSON_Delete(d.captures);
        cJSON_Delete(d.annotations);
        throw std::bad_alloc();
    }
    cJSON_AddItemToObject(doc.get(), "global", global);
    cJSON_AddItemToObject(doc.get(), "captures", d.captures);
    cJSON_AddItemToObject(doc.get(), "annotations", d.annotations);

    bool first = true;
    difi::Context context;
    // A change is only remembered when its context packet comes. The segment is written at the
    // next data packet, which supplies its time stamp, and several changes in between make one
    // segment.
    bool pending_change = false;
    std::string notes;
    uint64_t late = 0;
    for (const Datagram &dg : walk.datagrams) {
        bytes.resize(dg.length);
        if (fseeko(f, static_cast<off_t>(dg.offset), SEEK_SET) != 0 || !read_exact(f, bytes.data(), dg.length))
            continue;
        // The stream id is the second 32-bit word. Packets of other streams stay out of the
        // tracker, and so out of its counts.
        if (dg.length < 8 || difi::load_word(bytes.data() + 4) != id)
            continue;
        // Has to be asked before feeding, since the packet may bring the first context, which is a
        // start and not a change.
        const bool had_context = tracker.has_context();
        const difi::Outcome o = tracker.feed(bytes.data(), bytes.size());
        switch (o.kind) {
        case difi::Outcome::context:
            if (had_context && o.signal_changed)
                pending_change = true;
            if (o.over_range)
                annotate(d, pcap->total, "over-range indicated by the DIFI context");
            if (o.sample_loss)
                annotate(d, pcap->total, "sample loss indicated by the DIFI context");
            continue;
        case difi::Outcome::late:
            ++late;
            annotate(d, pcap->total, "a late DIFI packet (count " + std::to_string(o.header.count) +
                                         ") arrived after later ones and was left out");
            continue;
        // Leaves only the switch; the other outcomes go on to the next datagram, so what follows
        // runs for data packets alone.
        case difi::Outcome::data: break;
        default: continue;
        }
        const difi::Context &c = tracker.context();
        // The first data packet fixes the rate, centre frequency and start time for the whole
        // capture. Later changes go into the metadata alone.
        if (first) {
            first = false;
            context = c;
            r.fs = c.sample_rate;
            r.fs_source = c.sample_rate > 0.0 ? IQFILE_FS_DIFI : IQFILE_FS_NONE;
            r.fc = c.rf_reference_hz;
            r.fc_source = IQFILE_FC_DIFI;
            if (o.header.tsi != difi::kTsiOther) {
                r.t0_seconds = difi::unix_seconds(o.header.tsi, o.header.seconds);
                // Picoseconds are cut down, not rounded, so the result stays below 10^9. The
                // double in t0 cannot resolve nanoseconds at present-day times, which is why the
                // integer parts are kept beside it.
                r.t0_nanoseconds = static_cast<uint32_t>(o.header.picoseconds / 1000);
                r.t0 = static_cast<double>(r.t0_seconds) + static_cast<double>(r.t0_nanoseconds) * 1e-9;
                r.t0_exact = true;
                r.t0_source = IQFILE_T0_DIFI;
            }
            add_capture(d, 0, c, o.header);
        } else {
            std::string why;
            if (pending_change) {
                why = "the DIFI context changed";
                // Here `context` still holds the values of the previous data packet; it is brought
                // up to date after the comparison.
                if (c.sample_rate != context.sample_rate)
                    why += " its sample rate from " + number_text(context.sample_rate) + " to " +
                           number_text(c.sample_rate) + " Hz (the capture's rate stays the first)";
            }
            // Lost packets usually make the time stamps jump too, so the jump is reported only
            // when no loss explains it. Reasons are joined, as in "the DIFI context changed; 2
            // DIFI packets lost (2000 samples)".
            if (o.lost_packets > 0)
                why += (why.empty() ? "" : "; ") + plural(o.lost_packets, "DIFI packet", "DIFI packets") + " lost (" +
                       plural(o.lost_samples, "sample", "samples") + ")";
            else if (o.time_jump)
                why += std::string(why.empty() ? "" : "; ") + "the DIFI time stamps jump";
            if (!why.empty()) {
                annotate(d, pcap->total, why);
                add_capture(d, pcap->total, c, o.header);
            }
            context = c;
        }
        pending_change = false;
        // The samples begin after the common header words of 4 bytes each. The chunk takes the
        // total before this packet is added as its start.
        pcap->chunks.push_back({dg.offset + 4 * difi::kCommonWords, pcap->total, static_cast<uint32_t>(o.samples),
                                static_cast<uint8_t>(c.bits)});
        // Counts received samples only: lost ones are not filled in, and the segment and
        // annotation show where they are missing.
        pcap->total += o.samples;
    }
    // Also guarantees at least one chunk, without which the maximum below would have nothing to
    // point to.
    if (first)
        refuse("DIFI stream " + hex_id(id) + " holds no data packet after a context packet (" +
               plural(tracker.counts().data_packets + tracker.counts().before_context, "data packet", "data packets") +
               ")");

    /* The components are read as the narrowest integer type that holds
     * them. */
    const int widest = std::max_element(pcap->chunks.begin(), pcap->chunks.end(),
                                        [](const Chunk &a, const Chunk &b) { return a.bits < b.bits; })
                           ->bits;
    // One type has to describe the whole capture, so the widest packet decides: 8 and 12 bits
    // mixed give the 16-bit type. read() unpacks each packet by its own width all the same.
    r.component_type = kSampleTypes[widest <= 8 ? IQFILE_STYPE_CI8 : IQFILE_STYPE_CI16].component;
    r.sample_mode = IQFILE_MODE_COMPLEX;
    r.endian = IQFILE_ENDIAN_BE;
    r.sample_type_source = IQFILE_STYPE_FROM_CONTENT;
    r.num_samples = pcap->total;
    r.data_offset = 0;
    r.position = 0;

    const difi::StreamCounts &n = tracker.counts();
    add_number(global, "core:sample_rate", r.fs);
    cJSON *extensions = cJSON_CreateArray();
    cJSON *extension = cJSON_CreateObject();
    if (extensions != nullptr && extension != nullptr) {
        cJSON_AddItemToObject(extension, "name", cJSON_CreateString("difi"));
        cJSON_AddItemToObject(extension, "version", cJSON_CreateString("1.0.0"));
        cJSON_AddItemToObject(extension, "optional", cJSON_CreateBool(1));
        cJSON_AddItemToArray(extensions, extension);
        cJSON_AddItemToObject(global, "core:extensions", extensions);
    } else {
        // If either allocation failed neither was attached, so both are freed here and the
        // document goes without the extension list.
        cJSON_Delete(extensions);
        cJSON_Delete(extension);
    }
    cJSON_AddItemToObject(global, "core:description",
                          cJSON_CreateString(("DIFI stream " + hex_id(id) + " from a packet capture").c_str()));
    add_number(global, "difi:stream_id", id);
    add_number(global, "difi:data_packets", static_cast<double>(n.data_packets));
    add_number(global, "difi:context_packets", static_cast<double>(n.context_packets));
    add_number(global, "difi:lost_packets", static_cast<double>(n.lost_packets));
    add_number(global, "difi:late_packets", static_cast<double>(late));
    add_number(global, "difi:malformed_packets", static_cast<double>(n.malformed));
    add_number(global, "difi:frames_cut_short", static_cast<double>(walk.cut_frames));
    char *text = cJSON_PrintUnformatted(doc.get());
    if (text != nullptr) {
        // A failed copy must not skip the cJSON_free below or lose the opened capture; the
        // metadata is left empty instead.
        try {
            r.metadata = text;
        } catch (...) {
            r.metadata.clear();
        }
        cJSON_free(text);
    }
    return pcap;
}

}  // namespace ks
