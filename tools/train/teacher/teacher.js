// Reads lines "rgbfile w h" on stdin, answers one JSON line per job with the faces found.
const http = require('http'); const fs = require('fs'); const path = require('path'); const readline = require('readline');
const PKG = path.dirname(path.dirname(require.resolve('@vladmandic/human')));
const srv = http.createServer((q, r) => { const f = path.join(PKG, 'models', path.basename(q.url)); fs.readFile(f, (e, d) => { if (e) { r.writeHead(404); r.end(); } else { r.writeHead(200); r.end(d); } }); });
srv.listen(0, '127.0.0.1', async () => {
  const port = srv.address().port;
  const H = require(PKG + '/dist/human.node-wasm.js');
  const tf = require('@tensorflow/tfjs-core');
  const human = new H.Human({ backend: 'wasm', wasmPath: path.dirname(require.resolve('@tensorflow/tfjs-backend-wasm')) + '/', modelBasePath: `http://127.0.0.1:${port}/`, debug: false, cacheSensitivity: 0,
    face: { enabled: true, detector: { rotation: true, maxDetected: 50, minConfidence: 0.3, iouThreshold: 0.2, return: false, skipFrames: 0, skipTime: 0 }, mesh: { enabled: true }, iris: { enabled: false }, description: { enabled: false }, emotion: { enabled: false }, antispoof: { enabled: false }, liveness: { enabled: false } },
    body: { enabled: false }, hand: { enabled: false }, object: { enabled: false }, gesture: { enabled: false }, segmentation: { enabled: false }, filter: { enabled: false } });
  await human.load();
  const rl = readline.createInterface({ input: process.stdin });
  for await (const line of rl) {
    const [file, ws, hs] = line.trim().split(' ');
    const w = +ws, h = +hs;
    const t = tf.tensor4d(new Uint8Array(fs.readFileSync(file)), [1, h, w, 3], 'int32');
    const res = await human.detect(t);
    t.dispose();
    const faces = res.face.map(f => ({ score: f.score, boxScore: f.boxScore, faceScore: f.faceScore, box: f.box, mesh: f.mesh, angle: f.rotation ? f.rotation.angle : null }));
    process.stdout.write(JSON.stringify({ file, faces }) + '\n');
  }
  srv.close();
});
