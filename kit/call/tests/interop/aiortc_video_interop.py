#!/usr/bin/python3
"""Pairs the kit video endpoint of video_peer.cc with aiortc (Debian's python3-aiortc, an
implementation of WebRTC we did not write) over ICE, DTLS and SRTP on loopback, H.264 both ways:
the kit sends H.264 (Constrained Baseline, packetization mode 1) at 640x360 and 30 fps that
aiortc must decode at that size, as many frames as the kit sent (within 20 %); aiortc sends
H.264 (libx264) that the kit must decode (at least 75 % of the frames aiortc sent). The kit
drops 5 % of the RTP it sends and of the RTP it receives: aiortc's NACKs must be answered with
the kit's RTX, and the kit must ask for its own holes. (@roamhq/wrtc has no H.264, hence this
peer.)

Frames are counted, not timed: once each side has offered FRAMES pictures, the totals since the
start are compared at each report until they hold (within LIMIT_S), so a loaded machine, whose
receivers lag, only makes the run longer. The streams go on meanwhile.

    aiortc_video_interop.py <video_peer binary> <client|server>   (the kit's DTLS role)
"""
import asyncio
import fractions
import json
import re
import sys
import time

from aioice import ice
from aiortc import RTCPeerConnection, RTCRtpSender, RTCSessionDescription, VideoStreamTrack
from aiortc.sdp import candidate_from_sdp
import av

LIMIT_S = 40
WIDTH, HEIGHT = 640, 360
LOSS = 0.05
# Pictures each side offers before the counts are compared: 5 s at 30 fps.
FRAMES = 150
EXTENSIONS = ['http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time',
              'urn:3gpp:video-orientation']


def loopback_addresses(use_ipv4, use_ipv6):
    # aioice leaves loopback out of its host addresses; these tests have nothing else.
    return ['127.0.0.1'] if use_ipv4 else []


ice.get_host_addresses = loopback_addresses


class MovingBox(VideoStreamTrack):
    """A box moving over a gradient, 30 frames a second, from a few pictures made once."""

    def __init__(self):
        super().__init__()
        self.pictures = []
        for p in range(30):
            frame = av.VideoFrame(width=WIDTH, height=HEIGHT, format='yuv420p')
            luma = bytearray((x + y + 4 * p) & 0xff for y in range(HEIGHT) for x in range(WIDTH))
            for y in range(140, 220):
                start = y * WIDTH + p * 16
                luma[start:start + 80] = b'\xeb' * 80
            frame.planes[0].update(bytes(luma))
            frame.planes[1].update(b'\x80' * (WIDTH * HEIGHT // 4))
            frame.planes[2].update(b'\x80' * (WIDTH * HEIGHT // 4))
            self.pictures.append(frame)
        self.sent = 0

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        frame = self.pictures[self.sent % len(self.pictures)]
        frame.pts = pts
        frame.time_base = time_base
        self.sent += 1
        return frame


def h264_first(transceiver):
    codecs = RTCRtpSender.getCapabilities('video').codecs
    preferred = [c for c in codecs if c.mimeType == 'video/H264' and
                 c.parameters.get('profile-level-id') == '42e01f']
    transceiver.setCodecPreferences(preferred + [c for c in codecs if c.mimeType == 'video/rtx'])


def sections(sdp):
    return re.split(r'\r\n(?=m=)', sdp)[1:]


def h264_types(section):
    pt = int(re.search(r'a=rtpmap:(\d+) H264/90000', section).group(1))
    rtx = int(re.search(r'a=fmtp:(\d+) apt=%d\r\n' % pt, section).group(1))
    fmtp = re.search(r'a=fmtp:%d (\S+)' % pt, section).group(1)
    params = dict(kv.split('=', 1) for kv in fmtp.split(';'))
    return pt, rtx, params


def answer(offer, kit, role, pt, rtx, fmtp, extensions):
    first, second = sections(offer)
    mid = lambda section: re.search(r'a=mid:(\S+)', section).group(1)

    def media(section, direction, ssrc_lines):
        return [
            'm=video 9 UDP/TLS/RTP/SAVPF %d %d' % (pt, rtx), 'c=IN IP4 0.0.0.0',
            'a=rtcp:9 IN IP4 0.0.0.0', 'a=ice-ufrag:' + kit['ufrag'], 'a=ice-pwd:' + kit['pwd'],
            'a=fingerprint:sha-256 ' + kit['fingerprint'],
            'a=setup:' + ('active' if role == 'client' else 'passive'), 'a=mid:' + mid(section),
            *['a=extmap:%d %s' % (e['id'], e['uri']) for e in extensions],
            'a=' + direction, 'a=rtcp-mux', 'a=rtcp-rsize',
            'a=rtpmap:%d H264/90000' % pt, 'a=fmtp:%d %s' % (pt, fmtp),
            'a=rtcp-fb:%d nack' % pt, 'a=rtcp-fb:%d nack pli' % pt,
            'a=rtpmap:%d rtx/90000' % rtx, 'a=fmtp:%d apt=%d' % (rtx, pt), *ssrc_lines]

    return '\r\n'.join([
        'v=0', 'o=- 4611731400430051336 2 IN IP4 127.0.0.1', 's=-', 't=0 0',
        'a=group:BUNDLE %s %s' % (mid(first), mid(second)), 'a=msid-semantic: WMS kit',
        *media(first, 'sendonly', ['a=msid:kit kitvideo',
                                   'a=ssrc-group:FID %d %d' % (kit['ssrc'], kit['rtx_ssrc']),
                                   'a=ssrc:%d cname:kit' % kit['ssrc'],
                                   'a=ssrc:%d cname:kit' % kit['rtx_ssrc']]),
        *media(second, 'recvonly', []), ''])


async def run(peer_path, role):
    peer = await asyncio.create_subprocess_exec(
        peer_path, role, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)

    def send(message):
        peer.stdin.write((json.dumps(message) + '\n').encode())

    pc = RTCPeerConnection()
    from_kit = pc.addTransceiver('video', direction='recvonly')
    h264_first(from_kit)
    source = MovingBox()
    to_kit = pc.addTransceiver(source, direction='sendonly')
    h264_first(to_kit)
    received = {'frames': 0, 'width': 0, 'height': 0, 'other_size': 0}

    async def watch(track):
        while True:
            frame = await track.recv()
            received['frames'] += 1
            received['width'], received['height'] = frame.width, frame.height
            if (frame.width, frame.height) != (WIDTH, HEIGHT):
                received['other_size'] += 1

    watchers = []
    pc.on('track', lambda track: watchers.append(asyncio.ensure_future(watch(track))))
    result = {'code': 1, 'text': 'timed out'}
    counting = False
    remote_set = False
    pending = []
    start = time.monotonic()
    send({'type': 'hello', 'width': WIDTH, 'height': HEIGHT, 'bitrate': 1500000,
          'send_loss': LOSS, 'receive_loss': LOSS})
    try:
        while time.monotonic() - start < LIMIT_S:
            # Within what is left of the run's bound, so that a silent peer fails it in time.
            left = LIMIT_S - (time.monotonic() - start)
            line = await asyncio.wait_for(peer.stdout.readline(), max(left, 0.1))
            if not line:
                result['text'] = 'video_peer exited early'
                break
            message = json.loads(line)
            kind = message['type']
            if kind == 'params':
                await pc.setLocalDescription(await pc.createOffer())
                offer = pc.localDescription.sdp
                first, second = sections(offer)
                pt, rtx, fmtp = h264_types(first)
                extensions = [{'uri': uri, 'id': int(m.group(1))} for uri in EXTENSIONS
                              for m in [re.search(r'a=extmap:(\d+) %s' % re.escape(uri), first)] if m]
                ssrcs = re.search(r'a=ssrc-group:FID (\d+) (\d+)', second)
                send({'type': 'params',
                      'ufrag': re.search(r'a=ice-ufrag:(\S+)', offer).group(1),
                      'pwd': re.search(r'a=ice-pwd:(\S+)', offer).group(1),
                      'fingerprint': re.search(r'a=fingerprint:sha-256 (\S+)', offer).group(1),
                      'extensions': extensions,
                      'send': {'codec': 'H264', 'pt': pt, 'rtx_pt': rtx, 'params': fmtp},
                      'receive': {'ssrc': int(ssrcs.group(1)), 'rtx_ssrc': int(ssrcs.group(2)),
                                  'codecs': [{'pt': pt, 'name': 'H264', 'params': fmtp}],
                                  'rtx': [{'pt': rtx, 'apt': pt}]}})
                for c in re.findall(r'a=(candidate:\S.*)\r\n', first):
                    send({'type': 'candidate', 'candidate': c})
                fmtp_text = ';'.join('%s=%s' % kv for kv in fmtp.items())
                await pc.setRemoteDescription(RTCSessionDescription(
                    answer(offer, message, role, pt, rtx, fmtp_text, extensions), 'answer'))
                remote_set = True
                for c in pending:
                    await pc.addIceCandidate(c)
            elif kind == 'candidate':
                candidate = candidate_from_sdp(message['candidate'].split(':', 1)[1])
                candidate.sdpMid = '0'
                candidate.sdpMLineIndex = 0
                if remote_set:
                    await pc.addIceCandidate(candidate)
                else:
                    pending.append(candidate)
            elif kind == 'dtls' and message['state'] == 4:
                result['text'] = 'kit DTLS failed'
                break
            elif kind == 'stats':
                s = message
                if s.get('decode_errors', 0) > 0:
                    result['text'] = "kit could not decode aiortc's video: %s" % s
                    break
                if not counting:
                    counting = s.get('sent_frames', 0) >= FRAMES and source.sent >= FRAMES
                    if not counting:
                        result['text'] = 'timed out before %d frames each way: %s' % (FRAMES, s)
                        continue
                kit_sent = s['sent_frames']
                got = received['frames']
                ratio = got / kit_sent
                text = ('kit sent %d frames (%dx%d), aiortc decoded %d (%dx%d, ratio %.2f); aiortc '
                        'sent %d, the kit decoded %d (%dx%d); the kit dropped %d sent and %d '
                        'received packets, asked for %d and got %d back, answered %d asks with %d '
                        'retransmissions; PLIs sent %d, received %d' % (
                            kit_sent, s['sent_width'], s['sent_height'], got, received['width'],
                            received['height'], ratio, source.sent, s['frames_decoded'],
                            s['width'], s['height'], s['dropped_sent'], s['dropped_received'],
                            s['nacks_sent'], s['packets_recovered'], s['nack_requests'],
                            s['packets_retransmitted'], s['plis_sent'], s['plis_received']))
                sizes = (received['width'] == WIDTH and received['height'] == HEIGHT and
                         received['other_size'] == 0)
                caught_up = ratio >= 0.8 and s['frames_decoded'] >= 0.75 * source.sent
                # The holes both ways were asked for and mended.
                mended = (s['dropped_sent'] > 0 and s['nack_requests'] > 0 and
                          s['packets_retransmitted'] > 0 and s['dropped_received'] > 0 and
                          s['nacks_sent'] > 0 and s['packets_recovered'] > 0)
                result['text'] = 'timed out with counts short (kit DTLS %s): %s' % (role, text)
                # More frames than were sent, or frames of another size, do not mend with time; a
                # receiver's lag does.
                if ratio > 1.2 or (got > 0 and not sizes):
                    result = {'code': 1, 'text': 'interop failed (kit DTLS %s): %s' % (role, text)}
                    break
                if caught_up and mended and sizes:
                    result = {'code': 0, 'text': 'interop ok (kit DTLS %s): %s' % (role, text)}
                    break
    except asyncio.TimeoutError:
        pass
    print(result['text'], flush=True)
    for watcher in watchers:
        watcher.cancel()
    send({'type': 'quit'})
    await pc.close()
    try:
        await asyncio.wait_for(peer.wait(), 5)
    except asyncio.TimeoutError:
        peer.kill()
    return result['code']


if __name__ == '__main__':
    if len(sys.argv) != 3 or sys.argv[2] not in ('client', 'server'):
        print(__doc__)
        sys.exit(2)
    sys.exit(asyncio.run(run(sys.argv[1], sys.argv[2])))
