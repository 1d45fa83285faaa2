#!/usr/bin/python3
"""Pairs the kit's ICE peer (ice_peer.cc, JSON lines on stdin/stdout) with aioice, an ICE
implementation from Debian, and checks that both connect and that data crosses both ways.

    aioice_interop.py <ice_peer binary> controlling|controlled   (the kit side's role)
"""
import asyncio
import json
import sys

import aioice
from aioice import ice

LIMIT_S = 20


def loopback_addresses(use_ipv4, use_ipv6):
    # aioice leaves loopback out of its host addresses; these tests have nothing else.
    return ['127.0.0.1'] if use_ipv4 else []


ice.get_host_addresses = loopback_addresses


async def run(peer_path, kit_role):
    connection = aioice.Connection(ice_controlling=(kit_role == 'controlled'), components=1,
                                   use_ipv6=False)
    peer = await asyncio.create_subprocess_exec(
        peer_path, kit_role, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)

    def send(message):
        peer.stdin.write((json.dumps(message) + '\n').encode())

    kit_params = asyncio.Event()
    kit_gathered = asyncio.Event()
    kit_connected = asyncio.Event()
    kit_data = []
    kit_data_event = asyncio.Event()

    async def read_peer():
        while True:
            line = await peer.stdout.readline()
            if not line:
                return
            message = json.loads(line)
            kind = message['type']
            if kind == 'params':
                connection.remote_username = message['ufrag']
                connection.remote_password = message['pwd']
                kit_params.set()
            elif kind == 'candidate':
                sdp = message['candidate'].split(':', 1)[1]
                await connection.add_remote_candidate(aioice.Candidate.from_sdp(sdp))
            elif kind == 'gathered':
                kit_gathered.set()
            elif kind == 'state' and message['state'] in (2, 3):
                kit_connected.set()
            elif kind == 'data':
                kit_data.append(message['text'])
                kit_data_event.set()

    reader = asyncio.ensure_future(read_peer())
    try:
        await connection.gather_candidates()
        send({'type': 'params', 'ufrag': connection.local_username,
              'pwd': connection.local_password, 'renomination': False})
        for candidate in connection.local_candidates:
            send({'type': 'candidate', 'candidate': 'candidate:' + candidate.to_sdp()})
        await asyncio.wait_for(kit_params.wait(), LIMIT_S)
        await asyncio.wait_for(kit_gathered.wait(), LIMIT_S)
        await connection.add_remote_candidate(None)
        await asyncio.wait_for(connection.connect(), LIMIT_S)
        await asyncio.wait_for(kit_connected.wait(), LIMIT_S)

        await connection.send(b'from-aioice')
        await asyncio.wait_for(kit_data_event.wait(), LIMIT_S)
        assert kit_data == ['from-aioice'], kit_data
        send({'type': 'send', 'text': 'from-kit'})
        data, component = await asyncio.wait_for(connection.recvfrom(), LIMIT_S)
        assert data == b'from-kit', data
        print('ICE connected and data exchanged: kit %s' % kit_role)
        return 0
    finally:
        send({'type': 'quit'})
        peer.stdin.close()
        await asyncio.wait_for(peer.wait(), LIMIT_S)
        reader.cancel()
        await connection.close()


if __name__ == '__main__':
    if len(sys.argv) != 3 or sys.argv[2] not in ('controlling', 'controlled'):
        sys.exit(__doc__)
    sys.exit(asyncio.run(run(sys.argv[1], sys.argv[2])))
