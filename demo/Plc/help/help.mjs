// The operator help page: the pump's start-up clip, with buttons that jump to a step, and the
// tank's level-to-volume table worked out by a small WebAssembly module (litres.wasm).
const clip = document.getElementById('clip');
const clipState = document.getElementById('clip-state');

for (const button of document.querySelectorAll('[data-seek]')) {
  button.addEventListener('click', () => { clip.currentTime = Number(button.dataset.seek); });
}
clip.addEventListener('seeked', () => {
  clipState.textContent = `At ${clip.currentTime.toFixed(1)} s of ${clip.duration.toFixed(1)} s`;
  clipState.dataset.at = String(clip.currentTime);
});
clip.addEventListener('loadedmetadata', () => { clipState.dataset.duration = String(clip.duration); });

async function volumes() {
  const { instance } = await WebAssembly.instantiateStreaming(fetch('litres.wasm?v=1'));
  const body = document.querySelector('#volumes tbody');
  for (let level = 0; level <= 100; level += 20) {
    const row = body.insertRow();
    row.insertCell().textContent = `${level} %`;
    row.insertCell().textContent = `${instance.exports.litres(level).toFixed(0)} L`;
  }
  document.getElementById('volume-state').textContent = 'Worked out in the browser (WebAssembly).';
  document.body.dataset.volumes = 'ready';
}

volumes().catch((error) => {
  document.getElementById('volume-state').textContent = `No table: ${error.message}`;
  document.body.dataset.volumes = 'failed';
});
