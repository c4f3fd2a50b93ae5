// The `webdav-server` package of the npm registry on 127.0.0.1, serving a
// folder on disk at /dav/ to one user with Basic authentication, for tests
// and benchmarks of the disk client against it.
//
//   node webdav_npm_server.js <node_modules folder> <folder> <port> <user> <password>
//
// The password is read from the environment variable WEBDAV_NPM_PASSWORD when
// <password> is "-", so that it does not show in the process list. Each
// request is logged on standard output as one line, once answered:
//   <method> <url> <status> [<header>=<value> ...]
// with the headers that steer a request (Destination, Overwrite, If,
// Lock-Token, Depth, Timeout, Content-Type), for the tests' failure messages.
'use strict';

const path = require('path');

const [modules, folder, port, user, passwordArgument] = process.argv.slice(2);
if (!modules || !folder || !port || !user || !passwordArgument) {
  process.stderr.write('usage: node webdav_npm_server.js <node_modules folder> <folder> <port> <user> <password|->\n');
  process.exit(2);
}
const password = passwordArgument === '-' ? process.env.WEBDAV_NPM_PASSWORD || '' : passwordArgument;
const webdav = require(path.join(modules, 'webdav-server')).v2;

const users = new webdav.SimpleUserManager();
const account = users.addUser(user, password, false);
const privileges = new webdav.SimplePathPrivilegeManager();
privileges.setRights(account, '/', ['all']);

const server = new webdav.WebDAVServer({
  hostname: '127.0.0.1',
  port: Number(port),
  requireAuthentification: true,
  httpAuthentication: new webdav.HTTPBasicAuthentication(users, 'Quarn Test'),
  privilegeManager: privileges,
});

const logged = ['destination', 'overwrite', 'if', 'lock-token', 'depth', 'timeout', 'content-type'];
server.afterRequest((context, next) => {
  const request = context.request;
  const headers = logged.filter((name) => request.headers[name] !== undefined)
                        .map((name) => `${name}=${request.headers[name]}`);
  process.stdout.write([request.method, request.url, context.response.statusCode, ...headers].join(' ') + '\n');
  next();
});

server.setFileSystem('/dav', new webdav.PhysicalFileSystem(folder), (done) => {
  if (!done) {
    process.stderr.write(`webdav-server: cannot serve ${folder} at /dav\n`);
    process.exit(1);
  }
  server.start(() => process.stdout.write(`listening on 127.0.0.1:${port}\n`));
});

for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => server.stop(() => process.exit(0)));
