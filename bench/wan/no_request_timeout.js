// Preloaded into s3rver (node -r) for the WAN benchmark: Node's HTTP server
// ends any request that takes longer than requestTimeout (300 s by default)
// with 408, and over the emulated link a part of 500,000,000 bytes on one of
// 16 connections takes longer than that. S3 itself sets no such limit while
// bytes flow, so the benchmark's server should not either.
'use strict';
const http = require('http');
const createServer = http.createServer;
http.createServer = function (...args) {
  const server = createServer.apply(this, args);
  server.requestTimeout = 0;
  return server;
};
