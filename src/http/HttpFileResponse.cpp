/*
 * Builds a static file's response head from pieces. describe_file computes the entity-tag and the
 * fixed header fields once per cached file, as a file_head in the file's notes, and head_of
 * recovers them. A file_response chooses the status line and combines those fields with
 * per-response ones (range, rule fields, Vary, Connection, Date) into an array of views. The views
 * can be sent as separate buffers or joined by head().
 */
#include "HttpFileResponse.h"

#include "HttpDate.h"
#include "HttpRefusal.h"
#include "HttpContentType.h"

#include <cstdio>
#include <typeinfo>

namespace {

char const* status_line(file_response const& r) {
    if (r.not_modified)
        return r.version >= 11 ? "HTTP/1.1 304 Not Modified\r\n" : "HTTP/1.0 304 Not Modified\r\n";
    if (r.partial)
        return r.version >= 11 ? "HTTP/1.1 206 Partial Content\r\n"
                               : "HTTP/1.0 206 Partial Content\r\n";
    return r.version >= 11 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
}

constexpr char vary_line[] = "Vary: Accept-Encoding\r\n";

// The Connection field as Beast's keep_alive() leaves it on a new response.
char const* connection_line(unsigned version, bool keep_alive) {
    // HTTP/1.1 keeps connections open by default and 1.0 does not, so only the exception to each
    // default is written.
    if (version >= 11)
        return keep_alive ? "" : "Connection: close\r\n";
    return keep_alive ? "Connection: keep-alive\r\n" : "";
}

} // namespace

std::shared_ptr<file_notes const> describe_file(cached_file const& file, std::string_view path,
                                                bool compressed) {
    auto head = std::make_shared<file_head>();
    char etag[80];
    // Joins inode, size, and modification seconds and nanoseconds in hex, so a rewrite of the same
    // size still changes the tag. Inode 31, size 1024, 100 s and 5 ns give "1f-400-64.5" in
    // quotes.
    std::snprintf(etag, sizeof etag, "\"%llx-%llx-%llx.%lx\"",
                  static_cast<unsigned long long>(file.version.inode),
                  static_cast<unsigned long long>(file.file.size()),
                  static_cast<unsigned long long>(file.version.modified.tv_sec),
                  static_cast<unsigned long>(file.version.modified.tv_nsec));
    head->etag = etag;
    std::string const server = std::string("Server: ") + server_name + "\r\n";
    std::string const validators =
        "Last-Modified: " + format_http_date(file.version.modified.tv_sec) +
        "\r\nETag: " + head->etag + "\r\n";
    // The length is kept apart from the type fields because a partial reply replaces it with the
    // range's own length.
    head->type_fields = server + "Content-Type: " + std::string(mime_type(path)) + "\r\n" +
                        (compressed ? "Content-Encoding: gzip\r\n" : "");
    head->length_field = "Content-Length: " + std::to_string(file.file.size()) + "\r\n";
    head->tail_fields = validators + "Accept-Ranges: bytes\r\n";
    // A 304 carries the server and validator fields, without type or length.
    head->not_modified_fields = server + validators;
    return head;
}

file_head const& head_of(cached_file const& file) {
    // The exact type compared (a pointer comparison where type names are merged): cheaper than
    // a dynamic_cast, and as checked.
    if (!file.notes || typeid(*file.notes) != typeid(file_head))
        throw std::bad_cast();
    return static_cast<file_head const&>(*file.notes);
}

std::string unsatisfiable_range(cached_file const& file) {
    return "bytes */" + std::to_string(file.file.size());
}

void file_response::send_part(byte_range part) {
    partial = true;
    range = part;
    // The last byte is inclusive: first 100 and length 50 give "bytes 100-149/" plus the size, and
    // Content-Length 50.
    range_fields = "Content-Range: bytes " + std::to_string(part.first) + "-" +
                   std::to_string(part.first + part.length - 1) + "/" +
                   std::to_string(file->file.size()) +
                   "\r\nContent-Length: " + std::to_string(part.length) + "\r\n";
}

bool gzip_copy_counts(cached_file const& copy, cached_file const& file) {
    auto const& a = copy.version.modified;
    auto const& b = file.version.modified;
    // Compares seconds, then nanoseconds; a copy counts when it is at least as new as the file,
    // equal times included.
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

std::string file_response::head() const {
    std::string_view pieces[file_sender::max_pieces];
    // An empty date leaves the Date field out of the joined head.
    auto const n = head_pieces({}, pieces);
    std::string out;
    for (int i = 0; i < n; ++i)
        out.append(pieces[i]);
    return out;
}

int file_response::head_pieces(std::string_view date, std::string_view* out) const {
    auto const& h = head_of(*file);
    int n = 0;
    // Pieces go in a fixed order into `out`, which needs room for file_sender::max_pieces views;
    // up to eight are written here.
    out[n++] = status_line(*this);
    if (not_modified) {
        out[n++] = h.not_modified_fields;
    } else {
        // Type fields set by a rule replace the cached ones.
        out[n++] = rule_type_fields.empty() ? std::string_view(h.type_fields) : rule_type_fields;
        out[n++] = partial ? range_fields : h.length_field;
        out[n++] = h.tail_fields;
    }
    if (vary)
        out[n++] = vary_line;
    if (!rule_fields.empty())
        out[n++] = rule_fields;
    // The Connection piece is empty when the version's default already matches keep_alive.
    out[n++] = connection_line(version, keep_alive);
    if (!date.empty())
        out[n++] = date;
    return n;
}
