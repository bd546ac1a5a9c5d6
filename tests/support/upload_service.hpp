#pragma once
#include <string>
#include <vector>

#include "support/fake_service.hpp"

namespace korvo::test {

// The fake service with the sync routes answered as the real service does:
// "/folders/create" and "/files/upload/confirm" with {"ok":true}, and
// "/files/upload/request" with an address in the store at `storage_url`.
// Any route can be scripted anew with on().
class UploadService : public FakeService {
public:
    explicit UploadService(std::string storage_url = "");

    // {"ok":true,"uploadUrl":"{storage_url}/{folderPath}/{filename}?…",
    //  "confirmData":{"key":…,"upload":n}}, the path segments encoded.
    Reply default_upload_reply(const RecordedRequest& r);
    std::vector<RecordedRequest> requests_to(const std::string& path) const;

    std::string storage_url;

private:
    std::mutex n_m_;
    int uploads_ = 0;
};

}  // namespace korvo::test
