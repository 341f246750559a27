/*
 * Builds replies through named constructors that all end in the private one: a head and a shared
 * body for one-shot replies, a keeper alone for streams. File and Redirect go through Page, so
 * neither has a keeper.
 */
#include "http/reply.h"

#include "http/expand_escapes.h"
#include "base/trace.h"
#include "text/replace_all.h"

Reply Reply::Page(std::string head, std::string body) {
    // An empty body is stored as nullptr, which Body() gives back as an empty view.
    return Reply(std::move(head), body.empty() ? nullptr : std::make_shared<const std::string>(std::move(body)));
}

Reply Reply::Page(std::string head, SharedText body) { return Reply(std::move(head), std::move(body)); }

Reply Reply::File(const std::string& path, const SharedText& content, std::string header) {
    if (content) {
        Trace("Serving up ", path, " file exists");
        return Page(std::move(header), content);
    }
    Trace("Oops ", path, " couldnt be found!");
    return Page(std::move(header), std::string(kFileMissingText));
}

Reply Reply::Redirect(std::string_view location) {
    // The template is expanded first, so escapes inside the location stay as they are.
    const std::string header = ExpandEscapes("HTTP/1.1 301 Found\\nLocation: ___\\n\\n");
    return Page(ReplaceAll(header, "___", location));
}

Reply Reply::Stream(Keeper keeper) { return Reply({}, nullptr, std::move(keeper)); }
