#pragma once
// The DNS messages of the mail-exchanger lookup: the query and the reader of a reply. Pure functions bounded by
// the byte count they get; nothing raises but std::bad_alloc.
#include <cstdint>
#include <string>
#include <vector>

constexpr int CDnsBufSize = 512;  // a query and a reply over UDP
constexpr uint16_t CDnsTypeMx = 15;
constexpr uint16_t CDnsTypeNs = 2;
constexpr uint16_t CDnsClassIn = 1;
constexpr int CDnsMaxLabel = 63;
constexpr int CDnsMaxName = 255;  // a name in its wire form, the final zero included

// A name a query may carry: 1 to 253 characters, no empty label (a single trailing dot is allowed), no label
// over 63 characters.
bool IsValidDnsName(const std::string& name);

// Writes the query (recursion desired, one question of `type`, class IN) to the start of buf, zero-filled to
// CDnsBufSize bytes, and gives its length; 0 (nothing written) for a name IsValidDnsName refuses.
int BuildDnsQuery(const std::string& name, uint16_t type, uint16_t id, uint8_t* buf);

// Reads the name at pos (labels, and compression pointers to offsets before the part that points) into name
// (dotted, no leading or trailing dot) and moves pos past the name's bytes in the record. False for a name that
// runs past len, a label over 63, a name over 255 bytes or a pointer that does not point back.
bool GetLabel(const uint8_t* buf, int len, int& pos, std::string& name);

// Reads count resource records from pos on, appending the data name of every record of `type` and class IN in
// record order; others are skipped by their length. False (pos unchanged at the faulty record) when a record is
// cut off or damaged: the names read before it stay.
bool GetServers(const uint8_t* buf, int len, int& pos, int count, uint16_t type, std::vector<std::string>& names);

struct TDnsReply {
    int rcode = 0;                       // the response code (0: no error)
    std::vector<std::string> answers;    // data names of the answer section's records of the queried type
    std::vector<std::string> authority;  // for NS queries: the authority section's name servers
};

// A reply to query (queryLen bytes, as BuildDnsQuery wrote it): the response flag set, the query's id and one
// question equal to the query's (letters compared without case). False for any other datagram, which does
// not count as a reply. For a reply with rcode 0 the answer records (and for NS queries the authority records)
// are read; a damaged record ends the reading.
bool ParseDnsReply(const uint8_t* reply, int len, const uint8_t* query, int queryLen, TDnsReply& out);
