/*
 * Answers the sync routes on a fake service: the folder-create and upload-confirm routes reply
 * {"ok":true}, and upload requests get a storage address plus a running upload number.
 */
#include "support/upload_service.hpp"

#include "devservice/devservice.hpp"

namespace korvo::test {

UploadService::UploadService(std::string storage) : storage_url(std::move(storage)) {
    on("POST", "/folders/create", Reply::json({{"ok", true}}));
    on("POST", "/files/upload/confirm", Reply::json({{"ok", true}}));
    on("POST", "/files/upload/request", [this](const RecordedRequest& r) { return default_upload_reply(r); });
}

Reply UploadService::default_upload_reply(const RecordedRequest& r) {
    // Parsing does not throw: a body that is not a JSON object leaves the key empty, so the
    // address ends in a bare "/".
    auto body = json::parse(r.body, nullptr, false);
    std::string key;
    if (body.is_object()) {
        key = devservice::object_address(body.value("folderPath", ""), body.value("filename", ""));
    }
    int n;
    {
        // Counted under the lock, so each reply gets its own number: the first 1, the next 2.
        std::lock_guard lk(n_m_);
        n = ++uploads_;
    }
    return Reply::json({{"ok", true},
                        {"uploadUrl", storage_url + "/" + key + "?X-Amz-Expires=900&X-Amz-Signature=0123abcd"},
                        {"confirmData", {{"key", key}, {"upload", n}}}});
}

std::vector<RecordedRequest> UploadService::requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

}  // namespace korvo::test
