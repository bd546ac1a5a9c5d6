#pragma once
// The floor of the upload benchmarks: what any client must do per file, the
// upload request, the PUT to the address handed out and the confirmation,
// on one kept-alive connection to the service and one to the store.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string>

#include "net/json.hpp"

namespace korvo::bench {

class ThreeStepUpload {
public:
    ThreeStepUpload(std::string base, const std::string& token) : base_(std::move(base)) {
        headers_ = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
        headers_ = curl_slist_append(headers_, "Content-Type: application/json");
        put_headers_ = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
        // libcurl asks "Expect: 100-continue" before a body and waits for the
        // interim answer; the client does not, so neither does its floor.
        put_headers_ = curl_slist_append(put_headers_, "Expect:");
    }
    ~ThreeStepUpload() {
        curl_slist_free_all(headers_);
        curl_slist_free_all(put_headers_);
        curl_easy_cleanup(service_);
        curl_easy_cleanup(store_);
    }
    ThreeStepUpload(const ThreeStepUpload&) = delete;
    ThreeStepUpload& operator=(const ThreeStepUpload&) = delete;

    // A POST of JSON to the service; true on a 2xx answer.
    bool post(const std::string& path, const std::string& body) {
        reply_.clear();
        curl_easy_reset(service_);
        // No alarm signals around name look-ups: no client needs them.
        curl_easy_setopt(service_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(service_, CURLOPT_URL, (base_ + path).c_str());
        curl_easy_setopt(service_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(service_, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(service_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(service_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(service_, CURLOPT_WRITEDATA, &reply_);
        long code = 0;
        if (curl_easy_perform(service_) == CURLE_OK) curl_easy_getinfo(service_, CURLINFO_RESPONSE_CODE, &code);
        return code >= 200 && code < 300;
    }

    void create_folder(const std::string& name) { post("/folders/create", json{{"name", name}, {"parentPath", ""}}.dump()); }

    // The three steps for one file into `folder`; true once confirmed.
    bool upload(const std::filesystem::path& file, const std::string& folder, std::uint64_t size) {
        json req{{"filename", file.filename().string()},
                 {"folderPath", folder},
                 {"mimeType", "application/octet-stream"},
                 {"size", size}};
        auto t = Clock::now();
        bool requested = post("/files/upload/request", req.dump());
        request_s += since(t);
        if (!requested) return false;
        json answer = json::parse(reply_, nullptr, false);
        if (!answer.is_object() || !answer.value("uploadUrl", json()).is_string()) return false;
        std::FILE* in = std::fopen(file.c_str(), "rb");
        if (!in) return false;
        std::string ignored;
        curl_easy_reset(store_);
        curl_easy_setopt(store_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(store_, CURLOPT_URL, answer["uploadUrl"].get<std::string>().c_str());
        curl_easy_setopt(store_, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(store_, CURLOPT_READDATA, in);
        curl_easy_setopt(store_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(store_, CURLOPT_HTTPHEADER, put_headers_);
        curl_easy_setopt(store_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(store_, CURLOPT_WRITEDATA, &ignored);
        long code = 0;
        t = Clock::now();
        if (curl_easy_perform(store_) == CURLE_OK) curl_easy_getinfo(store_, CURLINFO_RESPONSE_CODE, &code);
        put_s += since(t);
        std::fclose(in);
        if (code < 200 || code >= 300) return false;
        t = Clock::now();
        bool confirmed = post("/files/upload/confirm", answer.value("confirmData", json::object()).dump());
        confirm_s += since(t);
        return confirmed;
    }

    // Seconds spent in each step so far.
    double request_s = 0, put_s = 0, confirm_s = 0;

private:
    using Clock = std::chrono::steady_clock;
    static double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
    static size_t collect(char* p, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, size * n);
        return size * n;
    }

    std::string base_;
    CURL* service_ = curl_easy_init();
    CURL* store_ = curl_easy_init();
    curl_slist* headers_ = nullptr;
    curl_slist* put_headers_ = nullptr;
    std::string reply_;
};

}  // namespace korvo::bench
