// A static file's response: what HTTP keeps with each version of a file (its entity-tag and the
// fields of its responses, made once by the file cache's describe callback), what the request
// handler queues for a file, and the pieces of its header.
#pragma once

#include "FileCache.h"
#include "FileSender.h"
#include "HttpRange.h"

#include <memory>
#include <string>
#include <string_view>

// What is kept with a version of a file: its strong entity-tag (with its quotes) and the fields
// of its responses, each line with its CRLF. A 200 has `type_fields` ("Server", "Content-Type",
// ("Content-Encoding")), `length_field` ("Content-Length") and `tail_fields` ("Last-Modified",
// "ETag", "Accept-Ranges"); a 206 the same with "Content-Range" and the range's length in the
// middle; a 304 `not_modified_fields` ("Server", "Last-Modified", "ETag").
struct file_head final : file_notes {
    std::string etag;
    std::string type_fields;
    std::string length_field;
    std::string tail_fields;
    std::string not_modified_fields;
};

// The file cache's describe callback: the head of a version of `path`; of its gzip copy when
// `compressed` (the type stays the file's).
std::shared_ptr<file_notes const> describe_file(cached_file const& file, std::string_view path,
                                                bool compressed);
// The head kept with a version of a file; a file the cache did not describe by describe_file
// throws (std::bad_cast), which ends the one connection that asked.
file_head const& head_of(cached_file const& file);

// The Content-Range value of a 416: "bytes */size".
std::string unsatisfiable_range(cached_file const& file);

// The name of a file's gzip copy is the file's and this. A copy answers for its file only when
// it is at least as new: one left over from an older version would show that version.
constexpr char gzip_suffix[] = ".gz";
bool gzip_copy_counts(cached_file const& copy, cached_file const& file);

// The response to a GET or HEAD of a static file: the file as the cache holds it, and what the
// request asks of the header.
struct file_response {
    std::shared_ptr<cached_file const> file;
    unsigned version = 11;
    bool keep_alive = true;
    bool with_body = true;     // false for HEAD and 304
    bool not_modified = false; // 304: the client's copy is current; validators, no length
    bool vary = false;         // a gzip copy lies beside the file: "Vary: Accept-Encoding"
    bool partial = false;      // 206: `range` of the file only
    byte_range range;
    std::string range_fields; // of a 206: "Content-Range" and "Content-Length"
    // The fields the site's rules add (each line with its CRLF), and, when they set the
    // Content-Type, the fields that replace the file's `type_fields`.
    std::string rule_fields;
    std::string rule_type_fields;

    // Makes it a 206 of `part` (which lies within the file).
    void send_part(byte_range part);

    // The status line and the fields, each line with its CRLF, in the order they go out: all
    // but the Date field and the blank line, which are added when the response is sent.
    std::string head() const;
    // The same as pieces, followed by `date` (the Date line and the blank line); returns their
    // number (at most file_sender::max_pieces).
    int head_pieces(std::string_view date, std::string_view* out) const;
    // Whether the connection ends after the response.
    bool closes() const { return !keep_alive; }
};
