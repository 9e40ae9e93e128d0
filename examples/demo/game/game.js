// Verdane: catch the falling leaves in the basket, avoid the acorns. A round lasts 45 s or
// three lives. window.KW.G.state is "play" while a round runs, "menu" before the first round
// and "over" between rounds, so that the launcher never interrupts a round with a notice.
(function () {
  'use strict';
  var canvas = document.getElementById('stage');
  var ctx = canvas.getContext('2d');
  var W = canvas.width, H = canvas.height;
  var ROUND = 45;

  var G = { state: 'menu', score: 0, best: 0, lives: 3, time: ROUND };
  window.KW = { G: G };

  function image(src) { var i = new Image(); i.src = src; return i; }
  var img = {
    sky: image('img/sky.png'),
    leaf: image('img/leaf.png'),
    gold: image('img/golden-leaf.png'),
    acorn: image('img/acorn.png'),
    basket: image('img/basket.png')
  };
  var chime = new Audio('snd/catch.wav');

  var basket = { x: W / 2, w: 144, h: 72, speed: 620 };
  var things = [];
  var keys = {};
  var spawnIn = 0;
  var last = 0;

  function start() {
    G.state = 'play';
    G.score = 0;
    G.lives = 3;
    G.time = ROUND;
    things = [];
    spawnIn = 0;
  }

  function finish() {
    G.state = 'over';
    if (G.score > G.best) G.best = G.score;
  }

  function spawn() {
    var r = Math.random();
    var kind = r < 0.12 ? 'gold' : r < 0.34 ? 'acorn' : 'leaf';
    var hard = 1 + (ROUND - G.time) / ROUND;
    things.push({
      kind: kind,
      x: 40 + Math.random() * (W - 80),
      y: -40,
      vy: (140 + Math.random() * 120) * hard,
      sway: Math.random() * Math.PI * 2,
      spin: (Math.random() - 0.5) * 3,
      a: 0
    });
  }

  function play(sound) {
    try {
      var s = sound.cloneNode();
      s.volume = 0.6;
      var p = s.play();
      if (p && p.catch) p.catch(function () {});
    } catch (e) {}
  }

  function update(dt) {
    if (G.state !== 'play') return;
    G.time -= dt;
    if (G.time <= 0) { G.time = 0; finish(); return; }
    if (keys.ArrowLeft || keys.a || keys.q) basket.x -= basket.speed * dt;
    if (keys.ArrowRight || keys.d) basket.x += basket.speed * dt;
    basket.x = Math.max(basket.w / 2, Math.min(W - basket.w / 2, basket.x));

    spawnIn -= dt;
    if (spawnIn <= 0) { spawn(); spawnIn = 0.35 + Math.random() * 0.45; }

    var top = H - 30 - basket.h;
    for (var i = things.length - 1; i >= 0; i--) {
      var t = things[i];
      t.y += t.vy * dt;
      t.sway += dt * 2;
      t.a += t.spin * dt;
      var x = t.x + Math.sin(t.sway) * 30;
      var caught = t.y > top && t.y < top + 30 && Math.abs(x - basket.x) < basket.w / 2;
      if (caught) {
        things.splice(i, 1);
        if (t.kind === 'acorn') {
          G.lives -= 1;
          if (G.lives <= 0) { finish(); return; }
        } else {
          G.score += t.kind === 'gold' ? 5 : 1;
          play(chime);
        }
      } else if (t.y > H + 40) {
        things.splice(i, 1);
      }
    }
  }

  function text(s, x, y, size, align) {
    ctx.font = '800 ' + size + 'px Arial, sans-serif';
    ctx.textAlign = align || 'center';
    ctx.lineWidth = size / 6;
    ctx.strokeStyle = '#0d1420';
    ctx.strokeText(s, x, y);
    ctx.fillStyle = '#e9eef5';
    ctx.fillText(s, x, y);
  }

  function draw() {
    if (img.sky.complete) ctx.drawImage(img.sky, 0, 0, W, H);
    else { ctx.fillStyle = '#22345a'; ctx.fillRect(0, 0, W, H); }

    for (var i = 0; i < things.length; i++) {
      var t = things[i];
      var pic = img[t.kind];
      ctx.save();
      ctx.translate(t.x + Math.sin(t.sway) * 30, t.y);
      ctx.rotate(t.a);
      ctx.drawImage(pic, -pic.width * 0.75, -pic.height * 0.75, pic.width * 1.5, pic.height * 1.5);
      ctx.restore();
    }
    ctx.drawImage(img.basket, basket.x - basket.w / 2, H - 30 - basket.h, basket.w, basket.h);

    text('Score ' + G.score, 20, 44, 30, 'left');
    text('♥'.repeat(Math.max(0, G.lives)), W - 20, 44, 30, 'right');
    if (G.state === 'play') {
      text(Math.ceil(G.time) + ' s', W / 2, 44, 30);
    } else {
      ctx.fillStyle = '#0d1420aa';
      ctx.fillRect(0, 0, W, H);
      if (G.state === 'menu') {
        text('La cueillette de Verdane', W / 2, H / 2 - 40, 48);
        text('Attrapez les feuilles, évitez les glands', W / 2, H / 2 + 10, 24);
      } else {
        text('Fin de la partie : ' + G.score + ' points', W / 2, H / 2 - 40, 44);
        text('Meilleur score : ' + G.best, W / 2, H / 2 + 10, 24);
      }
      text('Espace ou clic pour jouer', W / 2, H / 2 + 70, 26);
    }
  }

  function frame(now) {
    var dt = last ? Math.min(0.05, (now - last) / 1000) : 0;
    last = now;
    update(dt);
    draw();
    requestAnimationFrame(frame);
  }

  function toCanvasX(clientX) {
    var r = canvas.getBoundingClientRect();
    return (clientX - r.left) * (W / r.width);
  }

  window.addEventListener('keydown', function (e) {
    keys[e.key] = true;
    if ((e.key === ' ' || e.key === 'Enter') && G.state !== 'play') { start(); e.preventDefault(); }
  });
  window.addEventListener('keyup', function (e) { keys[e.key] = false; });
  canvas.addEventListener('pointermove', function (e) {
    if (G.state === 'play') basket.x = toCanvasX(e.clientX);
  });
  canvas.addEventListener('pointerdown', function () {
    if (G.state !== 'play') start();
  });

  requestAnimationFrame(frame);
})();
