// bench/webdav_node_server.js
// The npm webdav-server (v2) serving one folder of the disk on
// 127.0.0.1:<port> with one Basic user, for the WebDAV fault trials:
//   node webdav_node_server.js <port> <folder> <user> <password>
// Found through NODE_PATH (bench/webdav_trial_tools.sh installs it).
'use strict';
const webdav = require('webdav-server').v2;

const [port, folder, user, password] = process.argv.slice(2);
const users = new webdav.SimpleUserManager();
const owner = users.addUser(user, password, false);
const rights = new webdav.SimplePathPrivilegeManager();
rights.setRights(owner, '/', ['all']);
const server = new webdav.WebDAVServer({
  hostname: '127.0.0.1',
  port: Number(port),
  httpAuthentication: new webdav.HTTPBasicAuthentication(users, 'kavro'),
  privilegeManager: rights,
  requireAuthentification: true,
  rootFileSystem: new webdav.PhysicalFileSystem(folder),
});
server.start(() => console.log('listening'));
