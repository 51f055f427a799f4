/*
 * Joins the document root and a request path: "/srv/" and "/a" give "/srv/a".
 */
#include "HttpPath.h"

namespace beast = boost::beast;

std::string path_cat(beast::string_view base, beast::string_view path) {
    if (base.empty())
        return std::string(path);
    std::string result(base);
    if (result.back() == '/')
        result.pop_back();
    result.append(path.data(), path.size());
    return result;
}
