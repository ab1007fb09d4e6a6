// What the server's start-up failures leave out: the server reports a
// failed start with a fixed sentence ("Could not bind socket.", "Could not
// load certificate.", ...). These helpers find the reason afterwards, from
// the operating system and from the certificate file, in words for the log
// and the error box.
#pragma once

#include <string>

namespace qrv {

// Why aHost:aPort cannot be listened on: "127.0.0.1:5433: Address already
// in use", "'x' is not an IP address", ... (the address alone when the
// operating system no longer refuses it).
std::string DescribeBindFailure(const std::string& aHost, int aPort);

// What is wrong with the PEM file aFile for the failure aBaseMessage (the
// server's certificate, key or root sentence): "qrv.pem: No such file or
// directory", "qrv.pem holds no private key", "the private key in qrv.pem
// does not belong to its certificate", ... Empty when nothing is found.
std::string DescribeCertificateFailure(const std::string& aBaseMessage, const std::string& aFile,
                                       const std::string& aPassword);

}  // namespace qrv
